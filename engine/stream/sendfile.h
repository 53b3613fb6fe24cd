// Sending a file's bytes to a socket from the page cache, as send with
// MSG_NOSIGNAL sends a buffer: the one way the engine's TCP streams and the
// console's file replies call sendfile(2).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quorl::stream {

// sendfile(2) of up to `count` bytes of the file `fd` from `*off` to the
// socket `sock`. sendfile has no MSG_NOSIGNAL, so a peer gone away would end
// the process by SIGPIPE: the calling thread blocks SIGPIPE for good the
// first time (per call, two more system calls beside each 16 KiB block a
// seeder sends; nothing on a thread that sends from files needs the signal,
// and a child starts with its own mask), and after EPIPE takes the signal
// the call left pending. Returns what sendfile returns, with its errno;
// `*off` moves as sendfile moves it. Any thread.
ssize_t SendFile(int sock, int fd, off_t* off, size_t count);

}  // namespace quorl::stream
