// The files every user's runs share beside btvirt's fixed sockets in /tmp:
// the start/stop lock, the users' lock and the pid file of the btvirt a
// run started. /tmp is writable by everyone, so a name there may have been
// planted: a file is opened without following a symbolic link, and used
// only when it is a plain file with a single name (no hard link to
// somebody's file) and, for the pid file, when it belongs to this user.
#pragma once

#include <sys/types.h>

#include <string>

namespace sim {

// Opens (creating it if need be, readable and writable by every user) a
// lock file: any user's runs may have made it, and it is only ever locked.
// -1 with the reason in *error.
int OpenSharedLockFile(const std::string& path, std::string* error);

// The pid in a pid file this user owns; 0 when there is none, it is not
// this user's or not a plain file, or it holds no pid.
pid_t ReadOwnPidFile(const std::string& path);

// Writes the pid file afresh (a stale one of this user's is replaced);
// false with the reason when the name holds something else (a link,
// another user's file).
bool WriteOwnPidFile(const std::string& path, pid_t pid, std::string* error);

// Removes the name when it is a file of this user's of the given type
// (S_IFREG, S_IFSOCK); a link or anybody else's file stays.
void RemoveOwnFile(const std::string& path, mode_t type);

}  // namespace sim
