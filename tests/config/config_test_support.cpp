// SPDX-License-Identifier: Apache-2.0
#include "config_test_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace configtest {

// Gives the configuration tests a kernel with its own system root, file images that end at an
// unreadable page, and helpers that build, print and compare records. The root's path is stored in
// the boot settings during construction, which googletest completes before SetUp() runs.
ConfigKernelTest::ConfigKernelTest()
{
    boot_.system_root = root_.string();
}

GuardedImage::GuardedImage(const std::string &text)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t bytes = text.size() + 1;
    // Rounds up to whole pages. With 4096-byte pages, a 10-character text needs 11 bytes, so one
    // data page and one guard page.
    const size_t data_pages = (bytes + page - 1) / page;
    mapping_size_ = (data_pages + 1) * page;
    mapping_ = ::mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    if (mapping_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    auto *base = static_cast<UCHAR *>(mapping_);
    UCHAR *guard = base + data_pages * page;
    if (::mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    // Aligns the end, not the start: those 11 bytes begin at offset 4085 and the NUL lands on
    // 4095, right before the guard.
    UCHAR *start = guard - bytes;
    std::memcpy(start, text.data(), text.size());
    start[text.size()] = 0;
    data_ = start;
}

GuardedImage::~GuardedImage()
{
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

PORT_CONFIG FileRecord(USHORT port, UCHAR lacp, UCHAR aggregation, USHORT key, UCHAR activity,
                       UCHAR timeout, UCHAR master, USHORT identifier)
{
    PORT_CONFIG r;
    // Clears every byte first, because SameRecord compares the whole record, including fields not
    // set here.
    std::memset(&r, 0, sizeof r);
    r.portnumber = port;
    r.lacpEnabled = lacp;
    r.aggregationEnabled = aggregation;
    r.Key = key;
    r.LACPActivity = activity;
    r.LACPTimeout = timeout;
    r.AggregatorPort = master;
    r.AggregatorIdentifier = identifier;
    return r;
}

std::string Describe(const PORT_CONFIG &r)
{
    std::ostringstream out;
    // The int casts print the UCHAR fields as numbers; the stream would otherwise write them as
    // characters.
    out << "{port " << r.portnumber << ", lacp " << int(r.lacpEnabled) << ", aggregation "
        << int(r.aggregationEnabled) << ", key " << r.Key << ", activity " << int(r.LACPActivity)
        << ", timeout " << int(r.LACPTimeout) << ", master " << int(r.AggregatorPort)
        << ", identifier " << r.AggregatorIdentifier << ", compare " << r.CompareKey
        << ", selected " << r.Selected << ", collecting " << int(r.Collecting)
        << ", distributing " << int(r.Distributing) << ", sync " << int(r.Synchronization)
        << ", reserved";
    for (UCHAR b : r.Reserved) out << ' ' << int(b);
    out << '}';
    return out.str();
}

bool SameRecord(const PORT_CONFIG &a, const PORT_CONFIG &b)
{
    return std::memcmp(&a, &b, sizeof(PORT_CONFIG)) == 0;
}

}  // namespace configtest
