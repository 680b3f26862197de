/*
 * Shows the progress of a suite run on an output stream, as plain lines or as one terminal line
 * that is redrawn in place. The terminal view keeps the current label, step, wait and spread as
 * state; its methods change that state under the mutex and redraw, and a ticker thread redraws
 * once a second so that the elapsed time moves on. The sleeper feeds the wait bar by reporting
 * each second it sleeps. Text from outside is reduced to one line before printing, since a stray
 * control character could break the redrawing.
 */
#include "suite/progress.hpp"

#include <fmt/format.h>

namespace mw::suite {
namespace {

// Methods with a parameter called index must call this as suite::index, because the parameter
// hides the function.
std::string index(int index, int total) {
  return fmt::format("[{}/{}]", index, total);
}

// Text from outside as one line: line breaks and every other control
// character (C0, DEL, C1, ESC) become blanks, invalid UTF-8 U+FFFD.
std::string oneLine(const std::string& text) {
  return cleanText(text);
}

}  // namespace

void PlainProgress::started(const std::string& label, int index, int total) {
  const std::lock_guard lock(mutex_);
  out_ << suite::index(index, total) << " " << oneLine(label) << " started" << std::endl;
}

void PlainProgress::finished(const ScenarioRun& run, int index, int total) {
  const std::lock_guard lock(mutex_);
  out_ << suite::index(index, total) << " " << oneLine(run.label) << " " << resultText(run);
  if (!run.notRun) {
    out_ << " " << formatSeconds(run.seconds);
  }
  // Suspects are shown for false runs only, even if a passed run carries such a record.
  if (run.suspects && !run.passed && !run.notRun) {
    out_ << "  " << oneLine(suspectLine(*run.suspects));
  }
  out_ << std::endl;
}

void PlainProgress::note(const std::string& line) {
  const std::lock_guard lock(mutex_);
  out_ << oneLine(line) << std::endl;
}

std::string fitColumns(const std::string& text, int columns) {
  // Count code points, not bytes: a continuation byte starts no column.
  int count = 0;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
      continue;
    }
    // The cut is put before the last allowed column, which the ellipsis then takes: "abcdef" in 4
    // columns becomes "abc…". Text that just fits also sets cut, but is returned whole below.
    if (count == columns - 1 && cut == std::string::npos) {
      cut = i;
    }
    ++count;
  }
  if (count <= columns || columns < 1) {
    return count <= columns ? text : std::string();
  }
  return text.substr(0, cut) + "…";
}

std::string waitBar(std::chrono::seconds done, std::chrono::seconds total, int width) {
  // At least 1, so that a total of zero does not divide by zero.
  const auto all = std::max<long long>(total.count(), 1);
  const auto over = std::clamp<long long>(done.count(), 0, all);
  // Rounds down, so the bar is full only at the end: 7 of 30 s at width 20 gives 140 / 30 = 4
  // marks. The clamp above keeps marks within 0 and width, which the unsigned length of the dots
  // relies on.
  const auto marks = static_cast<int>(over * width / all);
  return "[" + std::string(static_cast<size_t>(marks), '#') +
         std::string(static_cast<size_t>(width - marks), '.') + "] " +
         fmt::format("{}/{} s", done.count(), total.count());
}

std::string spreadStep(const std::string& change, int seen, int total,
                       std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> wait) {
  return fmt::format("waiting for {} to spread {}{}/{} machines", change,
                     wait ? waitBar(wait->first, wait->second) + "  " : "", seen, total);
}

std::string liveLine(const std::string& label, int index, int total, std::chrono::seconds elapsed,
                     const std::string& step, int width) {
  return fitColumns(fmt::format("{} {}  {}s  {}", suite::index(index, total), oneLine(label),
                                elapsed.count(), oneLine(step)),
                    width);
}

TerminalProgress::TerminalProgress(std::ostream& out, int width)
    : out_(out), width_(std::max(width, 20)) {
  // Started in the body, when the other members are already initialised. wait_for gives the mutex
  // up while it waits, so the other methods can run; an early wake-up merely costs an extra
  // redraw.
  ticker_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::seconds(1));
      if (active_ && !stopping_) {
        drawLocked();
      }
    }
  });
}

TerminalProgress::~TerminalProgress() {
  {
    // This scope must end before join: the ticker needs the mutex to leave its wait and see
    // stopping_.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  ticker_.join();
}

// The caller must hold mutex_, which is not recursive, so this method cannot lock it itself. A
// spread in progress wins over a plain wait, and both win over step_.
void TerminalProgress::drawLocked() {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  std::string step = step_;
  if (spread_) {
    step = spreadStep(spread_->change, spread_->seen, spread_->total, wait_);
  } else if (wait_) {
    step = "waiting for the change to spread " + waitBar(wait_->first, wait_->second);
  }
  // The first column stays free for the ✓/✗ that replaces the line.
  out_ << "\r\033[K  " << liveLine(label_, index_, total_, elapsed, step, width_ - 3) << std::flush;
}

void TerminalProgress::started(const std::string& label, int index, int total) {
  const std::lock_guard lock(mutex_);
  active_ = true;
  label_ = label;
  index_ = index;
  total_ = total;
  start_ = std::chrono::steady_clock::now();
  step_ = "starting";
  wait_.reset();
  spread_.reset();
  drawLocked();
}

void TerminalProgress::step(const std::string& msg) {
  const std::lock_guard lock(mutex_);
  step_ = msg;
  // Left set, the wait or the spread would hide the new step in drawLocked.
  wait_.reset();
  spread_.reset();
  if (active_) {
    drawLocked();
  }
}

void TerminalProgress::waiting(std::chrono::seconds done, std::chrono::seconds total) {
  const std::lock_guard lock(mutex_);
  // The end of a wait also ends the spread display and leaves a plain step text in its place.
  if (done >= total) {
    wait_.reset();
    spread_.reset();
    step_ = "waited " + std::to_string(total.count()) + " s";
  } else {
    wait_ = {done, total};
  }
  if (active_) {
    drawLocked();
  }
}

void TerminalProgress::converging(const std::string& change, int seen, int total) {
  const std::lock_guard lock(mutex_);
  // wait_ stays as it is, so a running wait shows its bar in front of the machine count.
  spread_ = Spread{change, seen, total};
  if (active_) {
    drawLocked();
  }
}

void TerminalProgress::finished(const ScenarioRun& run, int index, int total) {
  const std::lock_guard lock(mutex_);
  // From here the ticker leaves the finished line alone until the next scenario starts.
  active_ = false;
  spread_.reset();
  const char* mark = run.notRun ? "-" : run.passed ? "✓" : "✗";
  std::string line = fmt::format("{} {} {}  {}", mark, suite::index(index, total),
                                 oneLine(run.label), formatSeconds(run.seconds));
  if (passedWithErrors(run)) {
    line += "  " + resultText(run) + ": " + oneLine(firstCause(run));
  } else if (!run.passed) {
    line += "  " + oneLine(shownCause(run));
  }
  out_ << "\r\033[K" << fitColumns(line, width_ - 1) << "\n" << std::flush;
}

void TerminalProgress::note(const std::string& line) {
  const std::lock_guard lock(mutex_);
  out_ << "\r\033[K" << fitColumns(oneLine(line), width_ - 1) << "\n" << std::flush;
  // The note took the live line's place, so the live line is drawn again below it.
  if (active_) {
    drawLocked();
  }
}

ProgressSleeper::ProgressSleeper(Progress& progress, Pause pause)
    : progress_(progress), pause_(std::move(pause)) {
  if (!pause_) {
    pause_ = [](std::chrono::seconds step) { std::this_thread::sleep_for(step); };
  }
}

void ProgressSleeper::sleep(std::chrono::seconds duration) {
  // For 3 s it reports 0/3, 1/3 and 2/3, each followed by a pause, and then 3/3, which tells the
  // view that the wait is over. A duration of zero reports only that last step.
  for (std::chrono::seconds done{0}; done < duration; ++done) {
    progress_.waiting(done, duration);
    pause_(std::chrono::seconds(1));
  }
  progress_.waiting(duration, duration);
}

}  // namespace mw::suite
