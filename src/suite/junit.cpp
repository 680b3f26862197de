#include "suite/junit.hpp"

#include <fmt/format.h>

#include <fstream>
#include <pugixml.hpp>
#include <sstream>

namespace mw::suite {
namespace {

// XML 1.0 has no place for most control characters, escaped or not.
std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 && c != '\t' && c != '\n' && c != '\r') ? '?' : c;
  }
  return out;
}

std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string seconds(double value) {
  return fmt::format("{:.3f}", value);
}

std::string errorLines(const ScenarioRun& run) {
  std::string text;
  for (const auto& entry : run.errors) {
    text += entry.msg;
    for (const auto& [key, value] : entry.attrs.items()) {
      text += " " + key + "=" + attrText(value);
    }
    text += "\n";
  }
  return text;
}

}  // namespace

std::string junitXml(const RunReport& report, const std::filesystem::path& folder) {
  int failures = 0;
  for (const auto& run : report.runs) {
    failures += run.passed ? 0 : 1;
  }
  const auto tests = std::to_string(report.runs.size());

  pugi::xml_document doc;
  auto declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  auto suites = doc.append_child("testsuites");
  suites.append_attribute("name") = "meshward-suite";
  suites.append_attribute("tests") = tests.c_str();
  suites.append_attribute("failures") = std::to_string(failures).c_str();
  suites.append_attribute("time") = seconds(report.seconds).c_str();
  auto suite = suites.append_child("testsuite");
  suite.append_attribute("name") = "meshward-suite";
  suite.append_attribute("tests") = tests.c_str();
  suite.append_attribute("failures") = std::to_string(failures).c_str();
  suite.append_attribute("errors") = "0";
  suite.append_attribute("skipped") = "0";
  suite.append_attribute("time") = seconds(report.seconds).c_str();
  suite.append_attribute("timestamp") = xmlText(report.started).c_str();

  for (const auto& run : report.runs) {
    auto testcase = suite.append_child("testcase");
    testcase.append_attribute("name") = xmlText(run.label).c_str();
    testcase.append_attribute("classname") = "meshward-suite";
    testcase.append_attribute("time") = seconds(run.seconds).c_str();
    if (!run.passed) {
      auto failure = testcase.append_child("failure");
      failure.append_attribute("message") = xmlText(firstCause(run)).c_str();
      failure.append_attribute("type") = "false";
      failure.text().set(xmlText(errorLines(run)).c_str());
    }
    if (!run.logFile.empty()) {
      testcase.append_child("system-out")
          .text()
          .set(xmlText(readWhole(folder / run.logFile)).c_str());
    }
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace mw::suite
