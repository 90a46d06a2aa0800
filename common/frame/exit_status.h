// The exit statuses of every program of the suite. The README's table and
// each manual page's EXIT STATUS section are written from this list.
#pragma once

namespace kv {

// The run did all it was asked, or found nothing to do (a base that needs
// no packing, an explicit No to kvrepair's question).
constexpr int kExitOk = 0;
// A fatal error: a file that cannot be opened, read or written, memory that
// cannot be had, an unfinished change the run cannot finish. kvcheck: the
// base has errors.
constexpr int kExitFatal = 1;
// A command-line error: an argument the program does not know or cannot use.
constexpr int kExitUsage = 2;
// kvcheck only: the check could not be made (a file it needs is missing or
// unreadable).
constexpr int kExitCannotCheck = 2;
// The job was not done, or not all of it, and the console says so (a pack
// short of disk space or undone, an unconfirmed repair, a screen not written).
constexpr int kExitIncomplete = 3;
// Another maintenance run holds the lock of the message base (or of the
// data file); nothing was changed.
constexpr int kExitLocked = 4;

}  // namespace kv
