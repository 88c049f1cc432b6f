#pragma once

#include <sys/types.h>

#include <string>

// What stands at a serial link's path when a printer starts. A printer killed without a word
// leaves its link behind, pointing at a pseudo-terminal that is gone, or one the kernel has since
// handed to someone else (even to the new printer itself): such a link is replaced. Only a link
// whose pseudo-terminal a living virtual printer holds is kept.
struct TOldLink {
  enum class TKind {
    None,    // nothing there
    Stale,   // a link left behind: replace it
    Held,    // a living virtual printer's: `holder` is its PID
    NoLink,  // a file, folder or FIFO, or a link to what is no pseudo-terminal: not ours
  };
  TKind kind = TKind::None;
  pid_t holder = 0;
};
// `ownPty`: the printer's own new slave, "/dev/pts/N".
TOldLink CheckOldLink(const std::string& path, const std::string& ownPty);
// The process holding the master of /dev/pts/`index` whose program is named `program`, or 0.
pid_t PtyMasterHolder(int index, const std::string& program);
