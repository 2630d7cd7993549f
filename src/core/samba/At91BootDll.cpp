/*
 * Gives a handle-based, C-style interface over monitor links. ScanDevices fills a caller's name
 * list with matching ACM ports found under the sysfs root. OpenLink picks a USB or UART link from
 * the port's device name and stores it under a new nonzero handle. WriteWord, WriteBlock, ReadWord
 * and Go look up the link and pass its result code back through error. lock_ guards the handle
 * map, timing and sysfs root, and abort_ is handed to each link as it is made.
 */
#include "samba/At91BootDll.h"

#include "hmsg/Trace.h"
#include "samba/UartMonitorLink.h"
#include "samba/UsbMonitorLink.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

namespace fs = std::filesystem;

namespace {

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// A sysfs id file ("03eb\n") as a number; -1 when missing or not hexadecimal.
long ReadId(const fs::path& file)
{
    // Example: "00ff" gives 255. Text longer than four characters gives -1, as does any non-hex
    // character.
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text.empty() || text.size() > 4)
        return -1;
    long value = 0;
    for (const char c : text) {
        const int digit = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

CAt91BootDll::CAt91BootDll() = default;

CAt91BootDll::~CAt91BootDll()
{
    // Aborting first wakes writers still waiting on a link before the links are destroyed.
    Abort();
    std::lock_guard guard(lock_);
    links_.clear();
}

std::vector<std::string> CAt91BootDll::UsbMonitors(const std::string& sysfsRoot)
{
    std::vector<std::string> found;
    std::error_code ec;
    const fs::path ttys = fs::path(sysfsRoot) / "class" / "tty";
    for (fs::directory_iterator it(ttys, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!StartsWith(name, "ttyACM"))
            continue;
        // device leads to the USB interface; its parent is the USB device with the ids.
        std::error_code cec;
        // canonical resolves the device symlink to the interface directory; a port without one is
        // skipped.
        const fs::path interface = fs::canonical(it->path() / "device", cec);
        if (cec)
            continue;
        const fs::path usb = interface.parent_path();
        if (ReadId(usb / "idVendor") == static_cast<long>(kUsbVendor) &&
            ReadId(usb / "idProduct") == static_cast<long>(kUsbProduct))
            found.push_back("/dev/" + name);
    }
    // Sorted as text, so ttyACM10 comes before ttyACM2.
    std::sort(found.begin(), found.end());
    return found;
}

bool CAt91BootDll::IsUsbLink(const std::string& portName)
{
    // An empty device path is never a USB link.
    const std::string device = CSerial::DevicePath(portName);
    if (device.empty())
        return false;
    if (StartsWith(fs::path(device).filename().string(), "ttyACM"))
        return true;
    std::error_code ec;
    // Resolving symlinks lets an alias that points at a ttyACM device count as USB.
    const fs::path target = fs::canonical(device, ec);
    return !ec && StartsWith(target.filename().string(), "ttyACM");
}

void CAt91BootDll::ScanDevices(char* const* list)
{
    if (list == nullptr)
        return;
    std::string root;
    {
        std::lock_guard guard(lock_);
        // The root is copied under the lock, so the sysfs scan runs without holding it.
        root = sysfsRoot_;
    }
    const std::vector<std::string> devices = UsbMonitors(root);
    // The list must hold kListEntries pointers, each to at least kListEntrySize bytes. Null
    // entries are skipped, slots past the devices found get an empty string, and longer names are
    // cut to kListEntrySize-1 characters.
    for (int i = 0; i < kListEntries; ++i) {
        char* entry = list[i];
        if (entry == nullptr)
            continue;
        const std::string name = static_cast<std::size_t>(i) < devices.size() ? devices[i] : std::string();
        const std::size_t n = std::min(name.size(), kListEntrySize - 1);
        std::memcpy(entry, name.data(), n);
        entry[n] = '\0';
    }
}

void CAt91BootDll::OpenLink(const char* name, std::int32_t* handle)
{
    if (handle == nullptr)
        return;
    *handle = 0;
    if (name == nullptr)
        return;
    const std::string portName(name);
    MonitorTiming timing;
    {
        std::lock_guard guard(lock_);
        // Timing is copied so the possibly slow Open below runs without the lock.
        timing = timing_;
    }
    std::unique_ptr<CMonitorLink> link;
    if (IsUsbLink(portName))
        link = std::make_unique<CUsbMonitorLink>(timing, abort_);
    else
        link = std::make_unique<CUartMonitorLink>(timing, abort_);
    if (link->Open(portName) != 1) {
        Trace("samba: cannot open \"" + portName + "\"");
        return;
    }
    std::lock_guard guard(lock_);
    const std::int32_t h = nextHandle_;
    // Handles wrap from INT32_MAX back to 1, never to 0, because 0 is reserved for failure.
    nextHandle_ = nextHandle_ == INT32_MAX ? 1 : nextHandle_ + 1;
    links_[h] = std::move(link);
    *handle = h;
}

void CAt91BootDll::CloseLink(std::int32_t handle)
{
    std::unique_ptr<CMonitorLink> link;
    {
        std::lock_guard guard(lock_);
        const auto it = links_.find(handle);
        if (it == links_.end())
            return;
        // The link leaves the map under the lock and is closed after the lock is released.
        link = std::move(it->second);
        links_.erase(it);
    }
    link->Close();
}

CMonitorLink* CAt91BootDll::Link(std::int32_t handle)
{
    std::lock_guard guard(lock_);
    const auto it = links_.find(handle);
    return it == links_.end() ? nullptr : it->second.get();
}

void CAt91BootDll::WriteWord(std::int32_t handle, std::uint32_t value, std::uint32_t address, std::int32_t* error)
{
    CMonitorLink* link = Link(handle);
    const std::int32_t result = link == nullptr ? SambaError::kBadHandle : link->WriteWord(address, value);
    if (error != nullptr)
        *error = result;
}

void CAt91BootDll::WriteBlock(std::int32_t handle, std::uint32_t address, const std::uint8_t* data,
                              std::uint32_t size, std::int32_t* error)
{
    CMonitorLink* link = Link(handle);
    std::int32_t result = SambaError::kBadHandle;
    // Null data with a nonzero size is refused; null data with size 0 passes an empty span.
    if (link != nullptr && data == nullptr && size > 0)
        result = SambaError::kBadArgument;
    else if (link != nullptr)
        result = link->WriteBlock(address, std::span<const std::uint8_t>(data, size));
    if (error != nullptr)
        *error = result;
}

void CAt91BootDll::ReadWord(std::int32_t handle, std::uint32_t* value, std::uint32_t address, std::int32_t* error)
{
    CMonitorLink* link = Link(handle);
    std::uint32_t word = 0;
    const std::int32_t result = link == nullptr ? SambaError::kBadHandle : link->ReadWord(address, word);
    // value is written only on success, so callers keep their old value otherwise.
    if (value != nullptr && result == SambaError::kOk)
        *value = word;
    if (error != nullptr)
        *error = result;
}

void CAt91BootDll::Go(std::int32_t handle, std::uint32_t address, std::int32_t* error)
{
    CMonitorLink* link = Link(handle);
    const std::int32_t result = link == nullptr ? SambaError::kBadHandle : link->Go(address);
    if (error != nullptr)
        *error = result;
}

void CAt91BootDll::Abort()
{
    // The flag is set before taking the lock. Open links have their writers woken, and links made
    // later get the same flag until Resume clears it.
    abort_.store(true);
    std::lock_guard guard(lock_);
    for (auto& entry : links_)
        entry.second->WakeWriters();
}

void CAt91BootDll::Resume()
{
    abort_.store(false);
}

void CAt91BootDll::SetTiming(const MonitorTiming& timing)
{
    std::lock_guard guard(lock_);
    // Affects only links opened after this call.
    timing_ = timing;
}

void CAt91BootDll::SetSysfsRoot(const std::string& root)
{
    std::lock_guard guard(lock_);
    sysfsRoot_ = root;
}
