/*
 * Judges one matrix cell from its log records. readSuspects has to fill the suspect fields before
 * redReason looks at them; redReason then tests the result step by step and returns the first
 * failure, and green is simply an empty reason, so the two cannot disagree. What namedMachines
 * finds plays no part in the verdict.
 */
#include "matrix/verdict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace mw::matrix {
namespace {

// A character that continues a name or an address.
bool wordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// Whether word stands in text on its own: not inside a longer name
// ("relay" in "relayed") nor a longer address ("198.18.0.1" in "198.18.0.12").
bool wholeWord(std::string_view text, std::string_view word) {
  // Each occurrence is tried, since an early one inside a longer word must not hide a later one
  // that stands alone.
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool startOk = at == 0 || (!wordChar(text[at - 1]) && text[at - 1] != '.');
    // A dot after the word counts as part of an address only when a digit follows: "198.18.0.1."
    // at the end of a sentence matches, "198.18.0.1.5" does not.
    const bool endOk =
        end == text.size() ||
        (!wordChar(text[end]) && !(text[end] == '.' && end + 1 < text.size() &&
                                   std::isdigit(static_cast<unsigned char>(text[end + 1])) != 0));
    if (startOk && endOk) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string redReason(const CellResult& result) {
  // Trouble around the scenario comes first, because the printed result says nothing about the
  // fault then.
  if (!result.problem.empty()) {
    return result.problem;
  }
  if (!result.ran) {
    return "did not run";
  }
  if (result.cell.wantsTrue()) {
    if (!result.passed) {
      return result.cell.healthy() ? "false on the healthy lab"
                                   : "false: this fault should leave it true";
    }
    if (!result.errors.empty()) {
      return "true with ERROR records";
    }
    return "";
  }
  if (result.passed) {
    return "true: the fault went unnoticed";
  }
  if (result.errors.empty()) {
    return "false without an ERROR record";
  }
  if (result.suspect.empty()) {
    return "false without a suspects record";
  }
  if (!result.cell.machine.empty()) {
    // A machine's fault: that machine first, not the server (which has an operation).
    if (result.suspect != result.cell.machine || !result.suspectOperation.empty()) {
      return fmt::format("the top suspect is {}, not {}", suspectText(result), result.cell.machine);
    }
    return "";
  }
  // Without a machine the cell must carry at least one fault, as front() needs one. A fault that
  // is not an API fault passes with whatever suspect was named.
  const auto& fault = result.cell.faults.front();
  if (isApiFault(fault)) {
    const std::string& operation = fault.at(2);
    if (result.suspect != "server" || result.suspectOperation != operation) {
      return fmt::format("the top suspect is {}, not the server with {}", suspectText(result),
                         operation);
    }
  }
  return "";
}

std::string suspectText(const CellResult& result) {
  if (result.suspect.empty()) {
    return "";
  }
  std::string text = result.suspect;
  if (!result.suspectOperation.empty()) {
    text += ", " + result.suspectOperation;
  }
  return result.suspectReason.empty() ? text : text + " (" + result.suspectReason + ")";
}

void readSuspects(CellResult& result, const std::vector<suite::LogEntry>& records,
                  const std::vector<std::pair<std::string, std::string>>& machines) {
  // Searched from the back, so that the last record counts when a scenario logged several; with
  // none the result keeps its fields as they were.
  const auto last = std::find_if(records.rbegin(), records.rend(),
                                 [](const suite::LogEntry& r) { return r.msg == "suspects"; });
  if (last == records.rend()) {
    return;
  }
  const auto text = [&](const char* key) {
    const auto it = last->attrs.find(key);
    return it == last->attrs.end() ? std::string() : suite::attrText(*it);
  };
  result.suspect = text("top");
  result.suspectOperation = text("operation");
  result.suspectReason = text("reason");
  // Cells name machines, so an address must become a name before redReason compares the two. A
  // suspect matching no address, such as "server", stays as it is.
  for (const auto& [name, address] : machines) {
    if (!address.empty() && result.suspect == address) {
      result.suspect = name;
    }
  }
}

bool green(const CellResult& result) {
  return redReason(result).empty();
}

std::vector<std::string> namedMachines(
    const std::vector<suite::LogEntry>& records,
    const std::vector<std::pair<std::string, std::string>>& machines) {
  std::vector<std::string> texts;
  for (const auto& record : records) {
    texts.push_back(record.msg);
    for (const auto& [key, value] : record.attrs.items()) {
      texts.push_back(suite::attrText(value));
    }
  }
  std::vector<std::string> named;
  // Walking the machines rather than the texts lists a machine once however many records name it,
  // in the order of the machines given.
  for (const auto& [name, address] : machines) {
    const bool found = std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
      return wholeWord(text, name) || (!address.empty() && wholeWord(text, address));
    });
    if (found) {
      named.push_back(name);
    }
  }
  return named;
}

}  // namespace mw::matrix
