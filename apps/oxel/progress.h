#ifndef OXEL_APPS_OXEL_PROGRESS_H
#define OXEL_APPS_OXEL_PROGRESS_H

// A one-line progress display on stderr for long work. It shows only when
// stderr is a terminal, so scripts and logs stay clean.

#include <stdint.h>

#include <chrono>
#include <string>

namespace oxeltool {

class Progress {
 public:
  // total 0: unknown.
  Progress(const std::string& what, uint64_t total);
  // Whether a display would show (stderr is a terminal): a total that costs
  // work to learn is needed only then.
  static bool shows();
  // No display from now on, on any thread (a batch shows its own).
  static void disable();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done units out of the total so far.
  void update(uint64_t done);
  // Erases the line; later updates do nothing.
  void finish();

 private:
  bool enabled_;
  bool shown_ = false;
  std::string what_;
  uint64_t total_;
  std::chrono::steady_clock::time_point lastDrawn_;
};

}  // namespace oxeltool

#endif
