// A log file that is rotated by size: the full file is renamed to a backup
// named after its rotation time and a new one is started; old backups are
// removed by count and age.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "lib/clock.h"
#include "lib/log/v2/entry.h"

namespace lib::log::v2 {

struct RotatingFileOptions {
  // The file, e.g. "/var/log/app/service.log".
  std::string filename;
  // Size in megabytes at which the file is rotated; 0 (or less) means 100.
  int64_t max_size = 0;
  // Backups kept; 0 keeps all.
  int64_t max_backups = 0;
  // Days a backup is kept; 0 keeps them regardless of age.
  int64_t max_age = 0;
  // Bytes in a megabyte; tests make it small.
  int64_t megabyte = 1 << 20;
  ClockPtr clock;
};

// A writer that takes whole lines ("\n"-ended) at once.
class LineWriter : public Writer {
 public:
  virtual Error WriteLines(std::string_view lines) = 0;
};

class RotatingFileWriter final : public LineWriter {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Opens the file on the first write (making the directory), appends, and
  // rotates first when the data would take the file past its size.
  Error Write(std::string_view data) override;
  // Whole lines with one write per file they land in: each line goes where
  // Write of that line alone would put it. A line too long for any file is
  // left out, its error returned after the others are written.
  Error WriteLines(std::string_view lines) override;

  // The backup name for a rotation at t: "<dir>/<name>-2006-01-02T15-04-05.000.log" (UTC).
  static std::string BackupName(const std::string& filename, Clock::time_point t);

 private:
  int64_t MaxBytes() const;
  Error OpenExistingOrNew(size_t write_len);
  Error OpenNew();
  Error Rotate();
  Error WriteAll(std::string_view data);
  void RemoveOldBackups();

  RotatingFileOptions opts_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace lib::log::v2
