/*
 * Builds the snapshot a job runs from. ReadPlanSnapshot takes every setting from one ReadAll parse
 * of download.ini. For each key of kImageKeys it resolves the path, and ReadImage loads that file
 * whole into shared bytes with its SHA-256 digest. Stages later find an image by key through
 * Image, and CopySize turns its size into the 32-bit copy length.
 */
#include "config/PlanSnapshot.h"

#include "config/IniFile.h"
#include "hmsg/Trace.h"

#include <openssl/evp.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes the descriptor on every return path of ReadImage, including the early returns before any
// bytes are read.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads a regular file whole. A FIFO or a device is never opened for reading (it could hold
// the job up); a file that grows while it is read is cut at the limit and counts as too large.
void ReadImage(PlanImage& image)
{
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. The S_ISREG test below then
    // refuses anything that is not a regular file.
    const FdCloser file{::open(image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // present is set before the size test. An oversized file therefore counts as present, with its
    // size recorded but no bytes and no digest.
    image.present = true;
    const auto onDisk = static_cast<std::uint64_t>(st.st_size);
    if (onDisk > PlanSnapshot::kMaxHeldImage) {
        image.size = onDisk;
        return;
    }
    auto bytes = std::make_shared<std::string>();
    // The buffer is one byte larger than the stat size, so a file that has not grown ends with a
    // zero read while room is left. Example: a 100-byte file gets a 101-byte buffer, 100 bytes are
    // read, and the next read returns 0.
    bytes->resize(static_cast<std::size_t>(onDisk) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == bytes->size()) {
            // The buffer only fills completely when the file has grown. Once the buffer is past
            // kMaxHeldImage and full, more than the limit has been read, so the size is recorded
            // as that count and no bytes are kept.
            if (bytes->size() > PlanSnapshot::kMaxHeldImage) {
                image.size = bytes->size();
                return;
            }
            // Growth doubles the buffer but stops at kMaxHeldImage + 1, so one more full buffer is
            // enough to detect a file over the limit.
            bytes->resize(std::min<std::size_t>(bytes->size() * 2, PlanSnapshot::kMaxHeldImage + 1));
        }
        const ssize_t n = ::read(file.fd, bytes->data() + have, bytes->size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Trace("plan: read " + image.path + " failed\n");
            // A read error leaves the image not present, with size 0 and no bytes.
            image.present = false;
            return;
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    // The buffer is trimmed to the bytes actually read, and the digest covers exactly those bytes.
    bytes->resize(have);
    image.size = have;
    image.sha256 = Sha256Hex(*bytes);
    image.bytes = std::move(bytes);
}

} // namespace

std::uint32_t PlanImage::CopySize() const
{
    // The bound is INT32_MAX, not UINT32_MAX, so a size of 2^31 bytes already gives 0.
    return present && size <= static_cast<std::uint64_t>(INT32_MAX)
               ? static_cast<std::uint32_t>(size)
               : 0u;
}

const PlanImage& PlanSnapshot::Image(std::string_view key) const
{
    for (const PlanImage& image : images) {
        if (image.key == key)
            return image;
    }
    // This function-local static outlives every call, so the reference returned for an unknown key
    // never dangles. Its key and path are empty and present is false.
    static const PlanImage absent;
    return absent;
}

std::string Sha256Hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // If the digest fails, the result is empty, the same as for an image without bytes.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two digits, high nibble first: 0xA7 becomes "a7", so a 32-byte digest
        // gives 64 characters.
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0xF];
    }
    return text;
}

std::shared_ptr<const PlanSnapshot> ReadPlanSnapshot()
{
    auto snapshot = std::make_shared<PlanSnapshot>();
    const CIniFile ini(IniPath());
    // All settings come from this one parse, so they describe the same state of the file.
    const CIniValues values = ini.ReadAll();
    snapshot->plan.select = values.GetInt("Common", "select", 0);
    // The plan name is the value of key "plan" followed by select: select=2 reads [Common] plan2,
    // and a missing select reads plan0.
    snapshot->plan.name =
        values.GetString("Common", "plan" + std::to_string(snapshot->plan.select), "");
    snapshot->pcIp = values.GetString("Net", "PCIP", "");
    snapshot->rtuIp = values.GetString("Net", "RTUIP", "");
    // A free slot has no section: every value of it is empty.
    auto planValue = [&](const char* key) {
        return snapshot->plan.name.empty() ? std::string()
                                           : values.GetString(snapshot->plan.name, key, "");
    };
    snapshot->mac0 = planValue("mac0");
    snapshot->mac1 = planValue("mac1");
    snapshot->bootargs = planValue("bootargs");
    // The atomic is read once here, so a later change does not reach this job.
    snapshot->useSecondMac = UseSecondMac.load();
    // Without a plan name both flags keep their default of false.
    if (!snapshot->plan.name.empty()) {
        snapshot->verify = values.GetInt(snapshot->plan.name, "verify", 0) == 1;
        snapshot->automac = values.GetInt(snapshot->plan.name, "automac", 0) == 1;
    }
    for (const char* key : PlanSnapshot::kImageKeys) {
        PlanImage image;
        image.key = key;
        // Without a plan name planValue gives an empty entry, and ResolvePlanEntry still decides
        // the path.
        image.path = ResolvePlanEntry(key, planValue(key));
        ReadImage(image);
        // A missing image traces size 0 and an empty digest.
        Trace("plan: " + image.key + " " + image.path + " " + std::to_string(image.size) +
              " bytes sha256 " + image.sha256 + "\n");
        snapshot->images.push_back(std::move(image));
    }
    return snapshot;
}
