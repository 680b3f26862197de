/*
 * Turns a run report into a JUnit XML document with one suite and a test case per run.
 * writeJunitXml counts the totals, builds the whole tree in memory, with convergence figures,
 * failure texts and logs, and then has pugixml write it to the output piece by piece. Free text
 * from runs and logs passes through xmlText, since escaping alone does not make control characters
 * valid in XML.
 */
#include "suite/junit.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>
#include <string_view>

#include "suite/convergence_report.hpp"

namespace mw::suite {
namespace {

// XML 1.0 has no place for most control characters, escaped or not, nor
// for invalid UTF-8.
std::string xmlText(std::string_view text) {
  // Works in place, one byte for one. Bytes of multi-byte UTF-8 characters are 0x80 or higher and
  // stay untouched; the cast matters because a signed char would make them negative and so less
  // than 0x20. Tab, newline and carriage return are kept.
  std::string out = validUtf8(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
      c = '?';
    }
  }
  return out;
}

// Fixed notation with three decimals, so 1.5 becomes 1.500 and no exponent appears.
std::string seconds(double value) {
  return fmt::format("{:.3f}", value);
}

// One line per kept ERROR record, its message followed by its attributes as key=value. Records
// that were dropped are only counted, in a last line.
std::string errorLines(const ScenarioRun& run) {
  std::string text;
  for (const auto& entry : run.errors) {
    text += entry.msg;
    for (const auto& [key, value] : entry.attrs.items()) {
      text += " " + key + "=" + attrText(value);
    }
    text += "\n";
  }
  if (run.errorsDropped > 0) {
    text += fmt::format("and {} more ERROR records, in the log file\n", run.errorsDropped);
  }
  return text;
}

// convergence.<change>.p50, .p95 and .max in seconds (when any machine
// showed the change) and .never, the machines that did not.
void convergenceProperties(pugi::xml_node testcase, const ScenarioRun& run) {
  // Checked before the properties element is added, so a run without convergence figures does not
  // get an empty one.
  const auto changes = arrivalStats(run);
  if (changes.empty()) {
    return;
  }
  auto properties = testcase.append_child("properties");
  const auto add = [&](const std::string& change, const char* key, const std::string& value) {
    auto property = properties.append_child("property");
    property.append_attribute("name") = xmlText("convergence." + change + "." + key).c_str();
    property.append_attribute("value") = value.c_str();
  };
  for (const auto& change : changes) {
    // A figure without a value is skipped rather than written as 0, which would read as an instant
    // arrival. The never count below is written even when it is 0.
    for (const auto& [key, value] : {std::pair{"p50", change.p50}, std::pair{"p95", change.p95},
                                     std::pair{"max", change.max}}) {
      if (value) {
        add(change.change, key, seconds(*value));
      }
    }
    add(change.change, "never", std::to_string(change.never));
  }
}

}  // namespace

void writeJunitXml(TextOut& out, const RunReport& report, const RunFolder& folder) {
  int failures = 0;
  int skipped = 0;
  // The totals are attributes of the outer elements, so they are counted ahead of the test cases.
  // A run that was not run is skipped, not failed.
  for (const auto& run : report.runs) {
    failures += run.passed || run.notRun ? 0 : 1;
    skipped += run.notRun ? 1 : 0;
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
  suite.append_attribute("skipped") = std::to_string(skipped).c_str();
  suite.append_attribute("time") = seconds(report.seconds).c_str();
  suite.append_attribute("timestamp") = xmlText(report.started).c_str();

  for (const auto& run : report.runs) {
    auto testcase = suite.append_child("testcase");
    testcase.append_attribute("name") = xmlText(run.label).c_str();
    testcase.append_attribute("classname") = "meshward-suite";
    testcase.append_attribute("time") = seconds(run.seconds).c_str();
    convergenceProperties(testcase, run);
    // Tested before passed, in line with the counts above, so that such a run gets a skipped
    // element and no failure.
    if (run.notRun) {
      testcase.append_child("skipped").append_attribute("message") = firstCause(run).c_str();
    } else if (!run.passed) {
      auto failure = testcase.append_child("failure");
      failure.append_attribute("message") = xmlText(shownCause(run)).c_str();
      failure.append_attribute("type") = "false";
      failure.text().set(xmlText(errorLines(run)).c_str());
    }
    if (!run.logFile.empty()) {
      // A log that cannot be read leaves an empty system-out element; the report is still written.
      auto log = folder.readFile(run.logFile, kJunitLogLimit);
      testcase.append_child("system-out").text().set(xmlText(log ? *log : "").c_str());
    }
  }
  // The document goes out as pugixml writes it, not as one more copy.
  struct Writer final : pugi::xml_writer {
    explicit Writer(TextOut& target) : into(&target) {}
    // pugixml calls this repeatedly with chunks of the output. They are not null-terminated, so
    // the size has to go along.
    void write(const void* data, std::size_t size) override {
      *into << std::string_view(static_cast<const char*>(data), size);
    }
    // Not owned; the target must outlive the save call below.
    TextOut* into;
  } writer(out);
  // The encoding is the one named in the declaration added by hand above; the two must agree.
  doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
}

// Uses the same writer on a local string, so both forms give the same document.
std::string junitXml(const RunReport& report, const RunFolder& folder) {
  std::string xml;
  TextOut out(xml);
  writeJunitXml(out, report, folder);
  return xml;
}

}  // namespace mw::suite
