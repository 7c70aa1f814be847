#pragma once
// For a forked child whose memory a test bounds: its address space limited to what it maps now plus
// `extra` bytes. Ends the child with status 3 when the limit cannot be set.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace gestrel::test {

inline void bound_address_space(std::uint64_t extra) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + static_cast<rlim_t>(extra);
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(3);
}

}  // namespace gestrel::test
