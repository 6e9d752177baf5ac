// The build stamp of a program's executable: its size in bytes, "-" and its modification time in
// Unix nanoseconds. A door server answers its own; the tray compares it with the file on disk to
// replace a server that runs an older build.
#pragma once

#include <string>

namespace vantrel::doorbuild {

// The stamp of the file at path; "" when it cannot be read.
std::string StampOf(const std::string& path);

// The stamp of the running executable, read at the first call (programs make it at start, before
// an update can replace the file) and kept.
const std::string& Stamp();

}  // namespace vantrel::doorbuild
