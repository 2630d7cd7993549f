#include "config/IniFile.h"

#include "config/Gbk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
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

// Blanks and tabs off both ends, as the profile functions trim names and values.
std::string_view Trim(std::string_view s)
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
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// Hash of a name within a scope, ASCII letters folded (FNV-1a, then a final mix).
std::uint32_t NameHash(std::uint32_t scope, std::string_view name)
{
    std::uint64_t h = 14695981039346656037ull ^ scope;
    for (const char c : name) {
        h ^= static_cast<std::uint8_t>(FoldAscii(c));
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
}

enum class Encoding { Gbk, Utf8 };

enum class LineKind : std::uint8_t { Blank, Other, Comment, Section, Key };

// One line of the file. Offsets fit 32 bits: the file is at most 16 MiB, its UTF-8 text at
// most three times that (a junk byte becomes the three bytes of U+FFFD).
static_assert(kMaxFileBytes * 3 < static_cast<off_t>(UINT32_MAX));
struct Line {
    std::uint32_t rawBegin = 0; // bytes on disk, without the line end
    std::uint32_t rawEnd = 0;
    std::uint32_t nameBegin = 0; // section or key name in the UTF-8 text, trimmed
    std::uint32_t nameEnd = 0;
    std::uint32_t valueBegin = 0; // key value in the UTF-8 text, trimmed, quotes kept
    std::uint32_t valueEnd = 0;
    std::uint8_t eolLength = 0; // "\r\n", "\n", "\r" or none (last line without an end)
    LineKind kind = LineKind::Other;
};

constexpr std::size_t kNone = std::string::npos;

// Where the line that starts at text[from] ends (its "\r" or "\n", or the end of the text).
std::size_t LineEnd(std::string_view text, std::size_t from)
{
    std::size_t i = from;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n')
        ++i;
    return i;
}

std::uint32_t Offset(std::size_t n)
{
    return static_cast<std::uint32_t>(n);
}

} // namespace

// One parse of download.ini: its encoding, its text in UTF-8, its lines, and an index of the
// sections and keys that reads see. Lines are split on the bytes of the file and on the UTF-8
// text in step: "\r" and "\n" are never part of a GBK or UTF-8 character, so line k is the
// same line in both. Lines are classified on the UTF-8 text, so that a GBK trail byte that
// happens to be "[" or "]" is never taken for one.
class CIniDocument {
public:
    explicit CIniDocument(std::string_view content)
    {
        std::size_t from = 0;
        if (content.substr(0, 3) == kUtf8Bom) {
            bom_ = true;
            encoding_ = Encoding::Utf8;
            from = 3;
            text_ = Utf8Lenient(content.substr(from));
        } else if (!AppendGbkAsUtf8(content, text_) && IsValidUtf8(content)) {
            encoding_ = Encoding::Utf8;
            text_.assign(content);
        }
        // Otherwise GBK: valid GBK (plain ASCII included), or junk that is not UTF-8 either;
        // text_ holds its lenient decoding.
        Split(content, from);
    }
    CIniDocument(const CIniDocument&) = delete; // the index points into text_
    CIniDocument& operator=(const CIniDocument&) = delete;

    Encoding GetEncoding() const { return encoding_; }
    bool HasBom() const { return bom_; }
    const std::vector<Line>& Lines() const { return lines_; }
    std::string_view Name(const Line& line) const
    {
        return std::string_view(text_).substr(line.nameBegin, line.nameEnd - line.nameBegin);
    }
    std::string_view Value(const Line& line) const
    {
        return std::string_view(text_).substr(line.valueBegin, line.valueEnd - line.valueBegin);
    }

    // Line of the first section of that name (trimmed), or kNone. Only that one is searched.
    std::size_t FindSection(std::string_view name) const
    {
        const std::uint32_t line = Find(kSectionScope, name);
        return line == kEmpty ? kNone : line;
    }
    // Line of the first key of that name (trimmed) in the section FindSection gave, or kNone.
    std::size_t FindKey(std::size_t section, std::string_view name) const
    {
        const std::uint32_t line = Find(Offset(section), name);
        return line == kEmpty ? kNone : line;
    }
    // The line that holds the value of key in section (both trimmed here), or nullptr.
    const Line* Lookup(std::string_view section, std::string_view key) const
    {
        const std::size_t sec = FindSection(Trim(section));
        if (sec == kNone)
            return nullptr;
        const std::size_t k = FindKey(sec, Trim(key));
        return k == kNone ? nullptr : &lines_[k];
    }

private:
    void Split(std::string_view content, std::size_t from)
    {
        const std::string_view text(text_);
        std::size_t raw = from;
        std::size_t pos = 0;
        bool indexing = false; // in the first section of its name
        std::uint32_t section = 0;
        const auto estimate = static_cast<std::size_t>(
            std::count(content.begin(), content.end(), '\n') + 1);
        lines_.reserve(estimate);
        while (raw < content.size()) {
            const std::size_t rawEnd = LineEnd(content, raw);
            const std::size_t end = LineEnd(text, pos);
            Line line;
            line.rawBegin = Offset(raw);
            line.rawEnd = Offset(rawEnd);
            if (rawEnd < content.size())
                line.eolLength = (content[rawEnd] == '\r' && rawEnd + 1 < content.size() &&
                                  content[rawEnd + 1] == '\n')
                                     ? 2
                                     : 1;
            Classify(line, pos, end);
            const auto index = Offset(lines_.size());
            if (line.kind == LineKind::Section) {
                indexing = Add(kSectionScope, Name(line), index);
                section = index;
            } else if (line.kind == LineKind::Key && indexing) {
                Add(section, Name(line), index); // the first one stays
            }
            lines_.push_back(line);
            raw = rawEnd + line.eolLength;
            pos = std::min(end + line.eolLength, text.size());
        }
    }

    // The profile functions' reading of one line, text_[begin, end).
    void Classify(Line& line, std::size_t begin, std::size_t end) const
    {
        const std::string_view whole(text_);
        const std::string_view t = Trim(whole.substr(begin, end - begin));
        const auto at = [&](std::string_view part) {
            return Offset(static_cast<std::size_t>(part.data() - whole.data()));
        };
        const auto set = [&](std::uint32_t& b, std::uint32_t& e, std::string_view part) {
            b = at(part);
            e = Offset(b + part.size());
        };
        if (t.empty()) {
            line.kind = LineKind::Blank;
            return;
        }
        if (t[0] == ';') {
            line.kind = LineKind::Comment;
            return;
        }
        if (t[0] == '[') {
            // The name ends at the first "]"; what follows it is ignored. An unclosed header
            // opens nothing; the line is ignored.
            const std::size_t close = t.find(']');
            if (close != std::string_view::npos) {
                line.kind = LineKind::Section;
                set(line.nameBegin, line.nameEnd, Trim(t.substr(1, close - 1)));
            }
            return;
        }
        const std::size_t eq = t.find('=');
        if (eq == std::string_view::npos)
            return;
        line.kind = LineKind::Key;
        set(line.nameBegin, line.nameEnd, Trim(t.substr(0, eq)));
        set(line.valueBegin, line.valueEnd, Trim(t.substr(eq + 1)));
    }

    bool bom_ = false;
    Encoding encoding_ = Encoding::Gbk;
    std::string text_;
    std::vector<Line> lines_;
    // The index: the first line of each section name (scope kSectionScope) and of each key
    // name within the first section of a name (scope: the section's header line), in one
    // open-addressing table of line numbers. Names are compared on the lines themselves.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t scope = 0;
        std::uint32_t line = kEmpty;
    };
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    static constexpr std::uint32_t kSectionScope = UINT32_MAX;

    // The slot that holds (scope, name), or the empty slot where it would go.
    std::size_t Probe(std::uint32_t hash, std::uint32_t scope, std::string_view name) const
    {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.line == kEmpty ||
                (slot.hash == hash && slot.scope == scope && EqualNoCase(Name(lines_[slot.line]), name)))
                return i;
        }
    }
    std::uint32_t Find(std::uint32_t scope, std::string_view name) const
    {
        if (slots_.empty())
            return kEmpty;
        return slots_[Probe(NameHash(scope, name), scope, name)].line;
    }
    // Adds (scope, name) at line unless it is there already; true when added.
    bool Add(std::uint32_t scope, std::string_view name, std::uint32_t line)
    {
        if ((used_ + 1) * 10 > slots_.size() * 7)
            Grow(std::max<std::size_t>(64, slots_.size() * 2));
        const std::uint32_t hash = NameHash(scope, name);
        Slot& slot = slots_[Probe(hash, scope, name)];
        if (slot.line != kEmpty)
            return false;
        slot = Slot{hash, scope, line};
        ++used_;
        return true;
    }
    void Grow(std::size_t size) // a power of two
    {
        std::vector<Slot> old(size);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.line == kEmpty)
                continue;
            std::size_t i = slot.hash & (size - 1);
            while (slots_[i].line != kEmpty)
                i = (i + 1) & (size - 1);
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

namespace {

enum class LoadResult { Ok, Missing, Failed };

LoadResult Load(const std::string& path, std::string& content)
{
    // Non-blocking so that a FIFO in its place cannot hang the caller; regular files read normally.
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid())
        return errno == ENOENT ? LoadResult::Missing : LoadResult::Failed;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes)
        return LoadResult::Failed;
    content.clear();
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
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
    return LoadResult::Ok;
}

std::string_view StripQuotes(std::string_view value)
{
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        return value.substr(1, value.size() - 2);
    return value;
}

// Bytes one character takes in the file. Every character the lenient GBK decoding yields
// came from one byte (ASCII, the euro sign 0x80, or a junk byte shown as U+FFFD) or two.
std::size_t CharBytesOnDisk(std::string_view utf8, std::size_t i, std::size_t len,
                            Encoding encoding)
{
    if (encoding == Encoding::Utf8 || len == 1)
        return len;
    const std::string_view ch = utf8.substr(i, len);
    if (ch == "\xE2\x82\xAC" || ch == "\xEF\xBF\xBD")
        return 1;
    return 2;
}

// Cuts value to what a 1024-byte buffer returns: at most 1023 bytes in the file's encoding,
// never half a character.
std::string LimitValue(std::string_view value, Encoding encoding)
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
    return std::string(value.substr(0, i));
}

// The integer read: optional blanks and sign, then decimal digits up to the first other
// character; def when the value is empty.
int ReadInt(std::string_view text, int def)
{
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

// Text in the file's encoding; nullopt when that encoding cannot hold it.
std::optional<std::string> Encode(const CIniDocument& doc, const std::string& utf8)
{
    if (doc.GetEncoding() == Encoding::Utf8)
        return IsValidUtf8(utf8) ? std::optional<std::string>(utf8) : std::nullopt;
    return Utf8ToGbk(utf8);
}

bool HasNonAscii(std::string_view s)
{
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// A file never changes its encoding by a write. A UTF-8 file without a byte-order mark reads
// as UTF-8 only while its bytes are not valid GBK: when the write would make them valid GBK,
// the mark goes in front. A GBK file with junk that a write would turn into valid UTF-8
// would read as UTF-8: false, the write is refused.
bool KeepEncoding(const CIniDocument& doc, std::string& content)
{
    if (doc.HasBom())
        return true;
    if (doc.GetEncoding() == Encoding::Gbk)
        return IsValidGbk(content) || !IsValidUtf8(content);
    if (HasNonAscii(content) && IsValidGbk(content))
        content.insert(0, kUtf8Bom);
    return true;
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

CIniValues::CIniValues() = default;

CIniValues::CIniValues(std::shared_ptr<const CIniDocument> document)
    : document_(std::move(document))
{
}

std::string CIniValues::GetString(const std::string& section, const std::string& key,
                                  const std::string& def) const
{
    if (!document_)
        return LimitValue(def, Encoding::Gbk);
    const Line* line = document_->Lookup(section, key);
    if (line == nullptr)
        return LimitValue(def, document_->GetEncoding());
    return LimitValue(StripQuotes(document_->Value(*line)), document_->GetEncoding());
}

int CIniValues::GetInt(const std::string& section, const std::string& key, int def) const
{
    if (!document_)
        return def;
    const Line* line = document_->Lookup(section, key);
    if (line == nullptr)
        return def;
    return ReadInt(StripQuotes(document_->Value(*line)), def);
}

CIniFile::CIniFile(std::string fileName) : fileName_(std::move(fileName))
{
    if (fileName_.empty())
        fileName_ = std::string(kApplicationName) + ".INI";
}

CIniFile::~CIniFile() = default;

CIniValues CIniFile::ReadAll() const
{
    std::string content;
    if (Load(fileName_, content) != LoadResult::Ok)
        return CIniValues();
    return CIniValues(std::make_shared<const CIniDocument>(content));
}

std::string CIniFile::GetString(const std::string& section, const std::string& key,
                                const std::string& def) const
{
    return ReadAll().GetString(section, key, def);
}

int CIniFile::GetInt(const std::string& section, const std::string& key, int def) const
{
    return ReadAll().GetInt(section, key, def);
}

bool CIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value)
{
    const std::string sec(Trim(section));
    const std::string name(Trim(key));
    if (!Writable(sec, name, value))
        return false;
    const std::string val = StoredForm(value);

    std::lock_guard guard(WriteLock());
    std::string content;
    if (Load(fileName_, content) == LoadResult::Failed)
        return false; // never replace a file we could not read
    const CIniDocument doc(content);
    const std::vector<Line>& lines = doc.Lines();

    std::string out;
    const std::size_t secLine = doc.FindSection(sec);
    if (secLine != kNone) {
        const std::size_t keyLine = doc.FindKey(secLine, name);
        if (keyLine != kNone) {
            const Line& line = lines[keyLine];
            if (StripQuotes(doc.Value(line)) == value)
                return true; // the key reads as value already: the file stays untouched
            const auto encoded = Encode(doc, val);
            if (!encoded)
                return false;
            // Keep the key name as it stands on disk; '=' is never part of a multi-byte
            // character in GBK or UTF-8.
            const std::string_view raw =
                std::string_view(content).substr(line.rawBegin, line.rawEnd - line.rawBegin);
            out.reserve(content.size() + encoded->size());
            out.append(content, 0, line.rawBegin);
            out.append(Trim(raw.substr(0, raw.find('='))));
            out += '=';
            out += *encoded;
            out.append(content, line.rawEnd);
        } else {
            const auto encoded = Encode(doc, name + "=" + val);
            if (!encoded)
                return false;
            // After the section's last key or other non-blank line: blank lines and comments
            // before the next section stay with it.
            std::size_t last = secLine;
            for (std::size_t i = secLine + 1; i < lines.size(); ++i) {
                if (lines[i].kind == LineKind::Section)
                    break;
                if (lines[i].kind == LineKind::Key || lines[i].kind == LineKind::Other)
                    last = i;
            }
            const std::size_t at = lines[last].rawEnd + lines[last].eolLength;
            out.reserve(content.size() + encoded->size() + 4);
            out.append(content, 0, at);
            if (lines[last].eolLength == 0)
                out += kNewLine;
            out += *encoded;
            out += kNewLine;
            out.append(content, at);
        }
    } else {
        const auto header = Encode(doc, "[" + sec + "]");
        const auto entry = Encode(doc, name + "=" + val);
        if (!header || !entry)
            return false;
        out = content;
        if (!lines.empty() && lines.back().eolLength == 0)
            out += kNewLine;
        out += *header + kNewLine + *entry + kNewLine;
    }
    if (!KeepEncoding(doc, out))
        return false;
    return ReplaceFile(fileName_, out);
}

bool CIniFile::WriteInt(const std::string& section, const std::string& key, int value)
{
    return WriteString(section, key, std::to_string(value));
}
