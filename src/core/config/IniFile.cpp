#include "config/IniFile.h"

#include "config/Gbk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr const char* kApplicationName = "kelvane";
// What a 1024-byte read buffer can return.
constexpr std::size_t kMaxValueBytes = 1023;
// download.ini is a few kilobytes; anything far larger is not a settings file.
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";
constexpr const char* kNewLine = "\r\n";

// Writers in this process take turns, so two threads saving at once never lose an update.
std::mutex& WriteLock()
{
    static std::mutex lock;
    return lock;
}

// An open file descriptor, closed when it goes out of scope.
class CFd {
public:
    explicit CFd(int fd) : fd_(fd) {}
    ~CFd() { Close(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    bool Close()
    {
        if (fd_ < 0)
            return true;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names compare without regard to ASCII case. Both are UTF-8, where no byte of a
// multi-byte character is an ASCII letter.
bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

enum class Encoding { Gbk, Utf8 };

enum class LineKind { Other, Comment, Section, Key };

struct Line {
    std::string raw; // bytes as on disk, without the line end
    std::string eol; // "\r\n", "\n", "\r" or "" (last line without an end)
    LineKind kind = LineKind::Other;
    std::string name;  // section or key name, UTF-8, trimmed
    std::string value; // key value, UTF-8, trimmed, quotes kept
};

struct Document {
    bool exists = false;
    std::string bom;
    Encoding encoding = Encoding::Gbk;
    std::vector<Line> lines;
};

enum class LoadResult { Ok, Missing, Failed };

void Classify(Line& line, const std::string& text)
{
    const std::string t = Trim(text);
    if (t.empty())
        return;
    if (t[0] == ';') {
        line.kind = LineKind::Comment;
        return;
    }
    if (t[0] == '[') {
        const std::size_t close = t.rfind(']');
        if (close != std::string::npos && close > 0) {
            line.kind = LineKind::Section;
            line.name = Trim(t.substr(1, close - 1));
        }
        // An unclosed header opens nothing; the line is ignored.
        return;
    }
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos)
        return;
    line.kind = LineKind::Key;
    line.name = Trim(t.substr(0, eq));
    line.value = Trim(t.substr(eq + 1));
}

bool HasNonAscii(const std::string& s, std::size_t from)
{
    for (std::size_t i = from; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            return true;
    return false;
}

void SplitLines(const std::string& content, std::size_t from, Document& doc)
{
    std::size_t start = from;
    while (start < content.size()) {
        std::size_t end = start;
        while (end < content.size() && content[end] != '\r' && content[end] != '\n')
            ++end;
        Line line;
        line.raw = content.substr(start, end - start);
        std::size_t next = end;
        if (end < content.size()) {
            if (content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n')
                next = end + 2;
            else
                next = end + 1;
            line.eol = content.substr(end, next - end);
        }
        if (!HasNonAscii(line.raw, 0))
            Classify(line, line.raw);
        else if (doc.encoding == Encoding::Utf8)
            Classify(line, Utf8Lenient(line.raw));
        else
            Classify(line, GbkToUtf8Lenient(line.raw));
        doc.lines.push_back(std::move(line));
        start = next;
    }
}

void Parse(const std::string& content, Document& doc)
{
    doc.exists = true;
    std::size_t from = 0;
    if (content.compare(0, 3, kUtf8Bom) == 0) {
        doc.bom = kUtf8Bom;
        doc.encoding = Encoding::Utf8;
        from = 3;
    } else if (HasNonAscii(content, 0) && IsValidUtf8(content)) {
        doc.encoding = Encoding::Utf8;
    }
    // A plain ASCII file stays in the station's code page: what is added to it is GBK.
    SplitLines(content, from, doc);
}

LoadResult Load(const std::string& path, Document& doc)
{
    // Non-blocking so that a FIFO in its place cannot hang the caller; regular files read normally.
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid())
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Failed;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes)
        return LoadResult::Failed;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return LoadResult::Failed;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > static_cast<std::size_t>(kMaxFileBytes))
            return LoadResult::Failed;
    }
    Parse(content, doc);
    return LoadResult::Ok;
}

// Index of the first section of that name, or npos.
std::size_t FindSection(const Document& doc, const std::string& section)
{
    for (std::size_t i = 0; i < doc.lines.size(); ++i)
        if (doc.lines[i].kind == LineKind::Section && EqualNoCase(doc.lines[i].name, section))
            return i;
    return std::string::npos;
}

// Index of the first key of that name in the section that starts at line sec, or npos.
std::size_t FindKey(const Document& doc, std::size_t sec, const std::string& key)
{
    for (std::size_t i = sec + 1; i < doc.lines.size(); ++i) {
        const Line& line = doc.lines[i];
        if (line.kind == LineKind::Section)
            break;
        if (line.kind == LineKind::Key && EqualNoCase(line.name, key))
            return i;
    }
    return std::string::npos;
}

const Line* Lookup(const Document& doc, const std::string& section, const std::string& key)
{
    const std::size_t sec = FindSection(doc, Trim(section));
    if (sec == std::string::npos)
        return nullptr;
    const std::size_t k = FindKey(doc, sec, Trim(key));
    return k == std::string::npos ? nullptr : &doc.lines[k];
}

std::string StripQuotes(const std::string& value)
{
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        return value.substr(1, value.size() - 2);
    return value;
}

// Bytes one character takes in the file. Every character the lenient GBK decoding yields
// came from one byte (ASCII, the euro sign 0x80, or a junk byte shown as U+FFFD) or two.
std::size_t CharBytesOnDisk(const std::string& utf8, std::size_t i, std::size_t len,
                            Encoding encoding)
{
    if (encoding == Encoding::Utf8 || len == 1)
        return len;
    const std::string ch = utf8.substr(i, len);
    if (ch == "\xE2\x82\xAC" || ch == "\xEF\xBF\xBD")
        return 1;
    return 2;
}

// Cuts value to what a 1024-byte buffer returns: at most 1023 bytes in the file's encoding,
// never half a character.
std::string LimitValue(const std::string& value, Encoding encoding)
{
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < value.size()) {
        const auto lead = static_cast<unsigned char>(value[i]);
        std::size_t len = 1;
        if (lead >= 0xF0)
            len = 4;
        else if (lead >= 0xE0)
            len = 3;
        else if (lead >= 0xC0)
            len = 2;
        if (i + len > value.size())
            len = value.size() - i;
        const std::size_t bytes = CharBytesOnDisk(value, i, len, encoding);
        if (used + bytes > kMaxValueBytes)
            break;
        used += bytes;
        i += len;
    }
    return value.substr(0, i);
}

std::optional<std::string> Encode(const Document& doc, const std::string& utf8)
{
    if (doc.encoding == Encoding::Utf8)
        return utf8;
    return Utf8ToGbk(utf8);
}

bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file at path by bytes: a temporary beside it is written, flushed to disk and
// renamed over the old file, so a crash or a full disk never leaves the file cut.
bool ReplaceFile(const std::string& path, const std::string& bytes)
{
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr)
            return false;
        target = real;
        std::free(real);
    }
    struct stat old {};
    const bool hadOld = ::stat(target.c_str(), &old) == 0;
    if (hadOld && !S_ISREG(old.st_mode))
        return false;

    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = dir + "/." + base + "." + std::to_string(::getpid()) + "." +
               std::to_string(counter.fetch_add(1)) + ".tmp";
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST)
            return false;
    }
    if (raw < 0)
        return false;
    CFd fd(raw);
    bool ok = true;
    if (hadOld) {
        ok = ::fchmod(fd.Get(), old.st_mode & 07777) == 0;
        if (ok && ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
            // Keeping the owner needs rights we may lack; the content matters more.
        }
    }
    ok = ok && WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0;
    ok = fd.Close() && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    CFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Valid())
        ::fsync(dirFd.Get());
    return true;
}

// The text to put after "=" so that the value reads back as it was given, here and by the
// Windows station: reading trims blanks and takes off one outer pair of quotes, so a value
// that either would change is put in one more pair of quotes.
std::string StoredForm(const std::string& value)
{
    if (Trim(value) != value || StripQuotes(value) != value)
        return "\"" + value + "\"";
    return value;
}

bool HasLineBreakOrNul(const std::string& s)
{
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Names and values that would not read back as written (or would change the file's shape)
// are refused: line breaks anywhere, and key names that read as a comment, a section or a
// different key.
bool Writable(const std::string& section, const std::string& key, const std::string& value)
{
    if (HasLineBreakOrNul(section) || HasLineBreakOrNul(key) || HasLineBreakOrNul(value))
        return false;
    if (key.find('=') != std::string::npos)
        return false;
    if (!key.empty() && (key[0] == ';' || key[0] == '['))
        return false;
    return true;
}

} // namespace

CIniFile::CIniFile(std::string fileName) : fileName_(std::move(fileName))
{
    if (fileName_.empty())
        fileName_ = std::string(kApplicationName) + ".INI";
}

CIniFile::~CIniFile() = default;

std::string CIniFile::GetString(const std::string& section, const std::string& key,
                                const std::string& def) const
{
    Document doc;
    if (Load(fileName_, doc) != LoadResult::Ok)
        return LimitValue(def, Encoding::Gbk);
    const Line* line = Lookup(doc, section, key);
    if (line == nullptr)
        return LimitValue(def, doc.encoding);
    return LimitValue(StripQuotes(line->value), doc.encoding);
}

int CIniFile::GetInt(const std::string& section, const std::string& key, int def) const
{
    Document doc;
    if (Load(fileName_, doc) != LoadResult::Ok)
        return def;
    const Line* line = Lookup(doc, section, key);
    if (line == nullptr)
        return def;
    const std::string text = StripQuotes(line->value);
    if (text.empty())
        return def;
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Digits accumulate modulo 2^32 and the result is taken as a signed 32-bit value.
    std::uint32_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n = n * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative)
        n = 0u - n;
    return static_cast<int>(static_cast<std::int32_t>(n));
}

bool CIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value)
{
    const std::string sec = Trim(section);
    const std::string name = Trim(key);
    if (!Writable(sec, name, value))
        return false;
    const std::string val = StoredForm(value);

    std::lock_guard guard(WriteLock());
    Document doc;
    const LoadResult loaded = Load(fileName_, doc);
    if (loaded == LoadResult::Failed)
        return false; // never replace a file we could not read

    const std::size_t secLine = FindSection(doc, sec);
    if (secLine != std::string::npos) {
        const std::size_t keyLine = FindKey(doc, secLine, name);
        if (keyLine != std::string::npos) {
            Line& line = doc.lines[keyLine];
            if (StripQuotes(line.value) == value)
                return true; // the key reads as value already: the file stays untouched
            const auto encoded = Encode(doc, val);
            if (!encoded)
                return false;
            // Keep the key name as it stands on disk; '=' is never part of a multi-byte
            // character in GBK or UTF-8.
            line.raw = Trim(line.raw.substr(0, line.raw.find('='))) + "=" + *encoded;
        } else {
            const auto encoded = Encode(doc, name + "=" + val);
            if (!encoded)
                return false;
            std::size_t last = secLine;
            for (std::size_t i = secLine + 1; i < doc.lines.size(); ++i) {
                const Line& l = doc.lines[i];
                if (l.kind == LineKind::Section)
                    break;
                if (l.kind == LineKind::Key || (l.kind == LineKind::Other && !Trim(l.raw).empty()))
                    last = i;
            }
            if (doc.lines[last].eol.empty())
                doc.lines[last].eol = kNewLine;
            Line added;
            added.raw = *encoded;
            added.eol = kNewLine;
            doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(last + 1),
                             std::move(added));
        }
    } else {
        const auto header = Encode(doc, "[" + sec + "]");
        const auto entry = Encode(doc, name + "=" + val);
        if (!header || !entry)
            return false;
        if (!doc.lines.empty() && doc.lines.back().eol.empty())
            doc.lines.back().eol = kNewLine;
        Line headerLine;
        headerLine.raw = *header;
        headerLine.eol = kNewLine;
        Line entryLine;
        entryLine.raw = *entry;
        entryLine.eol = kNewLine;
        doc.lines.push_back(std::move(headerLine));
        doc.lines.push_back(std::move(entryLine));
    }

    std::string content = doc.bom;
    for (const Line& line : doc.lines)
        content += line.raw + line.eol;
    return ReplaceFile(fileName_, content);
}

bool CIniFile::WriteInt(const std::string& section, const std::string& key, int value)
{
    return WriteString(section, key, std::to_string(value));
}
