// An exclusive flock on a file that exists only to carry it, found by its name.
#ifndef VELMORA_NAMED_LOCK_FILE_H
#define VELMORA_NAMED_LOCK_FILE_H

#include <string>

namespace velmora {

// Holds, for the life of the object, an exclusive flock on the file at `path` (created empty with
// mode 0600 when missing; a link there is never followed and makes the lock fail). flock belongs
// to the open file, so it excludes threads of one process as well as other processes.
//
// The lock is held on the file that bears the name once it is locked: a file removed or replaced
// between its opening and its locking (by hand, while a holder had it) is let go and the lock
// taken again on the one that bears the name now, so two holders of one name never both get in
// through such a race. A file removed while its holder keeps it cannot be told from a new one: a
// caller that must not go wrong then checks what it is about to do under the lock.
class NamedLockFile {
public:
    // `wait`: block until the lock is free; otherwise give up at once when another holds it.
    NamedLockFile(const std::string& path, bool wait);
    ~NamedLockFile();
    NamedLockFile(const NamedLockFile&) = delete;
    NamedLockFile& operator=(const NamedLockFile&) = delete;

    bool Held() const { return m_fd >= 0; }
    // The locked open file while held (-1 otherwise), to hand to a command that must keep the
    // lock for as long as it runs (RunCommand's held descriptor).
    int Descriptor() const { return m_fd; }
    // Not held because another holder has it (only without waiting); no record is written.
    bool Busy() const { return m_busy; }
    // Not held for another reason: errno of the failure (an ERR record was written).
    int Error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_busy = false;
    int m_error = 0;
};

}  // namespace velmora

#endif  // VELMORA_NAMED_LOCK_FILE_H
