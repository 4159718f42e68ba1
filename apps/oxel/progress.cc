/*
 * Draws and erases a single status line on stderr. Whether an object draws is settled at
 * construction, so disable() must run before the objects it is to silence are made.
 */
#include "progress.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace oxeltool {

namespace {

// Redrawing more often than this only costs terminal time.
constexpr std::chrono::milliseconds kRedrawInterval(100);

std::atomic<bool> disabled(false);

}  // namespace

void Progress::disable() { disabled = true; }

bool Progress::shows() { return !disabled && isatty(STDERR_FILENO) == 1; }

Progress::Progress(const std::string& what, uint64_t total) : enabled_(shows()), what_(what), total_(total) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call and the one reaching the total are drawn regardless of the interval.
  if (shown_ && now - lastDrawn_ < kRedrawInterval && done != total_) return;
  lastDrawn_ = now;
  shown_ = true;
  if (total_ > 0) {
    // The carriage return goes back over the old line and ESC[K clears what a longer one left
    // behind.
    fprintf(stderr, "\r%s %llu/%llu (%u%%)\033[K", what_.c_str(), static_cast<unsigned long long>(done),
            static_cast<unsigned long long>(total_), static_cast<unsigned>(done >= total_ ? 100 : done * 100 / total_));
  } else {
    fprintf(stderr, "\r%s %llu\033[K", what_.c_str(), static_cast<unsigned long long>(done));
  }
  fflush(stderr);
}

void Progress::finish() {
  if (enabled_ && shown_) {
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
  }
  enabled_ = false;
}

}  // namespace oxeltool
