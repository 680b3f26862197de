#include "scenarios/output_checks.hpp"

#include "meshward/ip.hpp"

namespace mw::scenarios {
namespace {

bool sameAddress(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  const auto left = meshward::parseAddress(a);
  const auto right = meshward::parseAddress(b);
  return left && right && *left == *right;
}

bool sameRange(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  const auto left = meshward::parseCidr(a);
  const auto right = meshward::parseCidr(b);
  return left && right && *left == *right;
}

}  // namespace

std::vector<std::string_view> outputEntries(std::string_view output) {
  std::vector<std::string_view> entries;
  size_t start = 0;
  auto isSeparator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ',';
  };
  for (size_t i = 0; i <= output.size(); ++i) {
    if (i == output.size() || isSeparator(output[i])) {
      if (i > start) {
        entries.push_back(output.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return entries;
}

bool listsAddress(std::string_view output, std::string_view address) {
  const std::string_view wanted = address.substr(0, address.find('/'));
  if (wanted.empty()) {
    return false;
  }
  for (const auto entry : outputEntries(output)) {
    if (sameAddress(entry.substr(0, entry.find('/')), wanted)) {
      return true;
    }
  }
  return false;
}

bool listsRange(std::string_view output, std::string_view cidr) {
  if (cidr.empty()) {
    return false;
  }
  for (const auto entry : outputEntries(output)) {
    if (sameRange(entry, cidr)) {
      return true;
    }
  }
  return false;
}

std::string trimOneNewline(std::string_view output) {
  if (!output.empty() && output.back() == '\n') {
    output.remove_suffix(1);
  }
  return std::string(output);
}

}  // namespace mw::scenarios
