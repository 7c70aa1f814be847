/*
 * Loads a JSON data file into an ordered document in memory, finds and changes values by
 * slash-separated key paths, and writes the document back as indented ASCII text with sorted keys.
 * Construction checks the file name, clears leftover temporaries, parses the text and, when asked,
 * rebuilds the arrays through to_iter. Lookups and changes go through split_path and
 * _traverse_json, which stops at the container of the last key. Changes stay in memory until
 * save() serialises the document and hands it to write_text_atomically. Nothing here locks the
 * document, so threads that share an editor must order their calls themselves.
 */
#include "config/json_editors/json_editor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "config/json_editors/literal.hpp"
#include "config/logger.hpp"
#include "config/paths.hpp"
#include "config/regular_file.hpp"

namespace fs = std::filesystem;

namespace gestrel {

namespace {

const char* const kPathDoesNotExist = "JSON path does not exist";

// The missing-path message with the key path and the file after it.
std::string missing_path(const std::string& path, const fs::path& file) { return missing_key_message(file, path); }

// The refusal of a walk along `parts` that met a value without keys, naming the deepest key path it reached.
TypeError not_an_object(const Json& data, const std::vector<std::string>& parts, const fs::path& file) {
    const Json* current = &data;
    std::string reached;
    std::size_t depth = 0;
    // The walk stops at the first value that is not an object or lacks the key. For "a/b/c" where
    // "a" is a list, reached is "a" and depth is 1, so the message says that "a" must be an object
    // holding "b". When all parts were found, there is no next key to name.
    for (; depth < parts.size() && current->is_object(); ++depth) {
        auto it = current->find(parts[depth]);
        if (it == current->end()) break;
        reached = reached.empty() ? parts[depth] : reached + "/" + parts[depth];
        current = &*it;
    }
    const std::string next = depth < parts.size() ? " holding \"" + parts[depth] + "\"" : "";
    if (reached.empty())
        return TypeError(file.string() + " must hold an object" + next + ", got " + shown_value(*current));
    return TypeError(value_place(file, reached) + " must be an object" + next + ", got " + shown_value(*current));
}

// The message of a walk that found no member; when a list or a text on the way is why (it holds no keys),
// the value that should be an object is named after it.
std::string missing_or_not_an_object(const Json& data, const std::vector<std::string>& parts, const std::string& path,
                                     const fs::path& file) {
    const Json* current = &data;
    for (const std::string& key : parts) {
        // A value without keys met while parts remain is the cause worth telling; a key absent
        // from a real object breaks out below and gets the plain message.
        if (!current->is_object()) {
            std::string why = not_an_object(data, parts, file).what();
            const std::size_t in = why.find(" in " + file.string());
            if (in != std::string::npos) why.erase(in, 4 + file.string().size());  // the file is named once
            return missing_path(path, file) + ": " + why;
        }
        auto it = current->find(key);
        if (it == current->end()) break;
        current = &*it;
    }
    return missing_path(path, file);
}

Logger& editor_log() {
    // The logger is looked up on the first call only; later calls reuse the reference.
    static Logger& logger = get_logger("scripts.tools.json_editors.json_editor");
    return logger;
}

// The data file's full path; refuses names that leave the data folder.
fs::path data_file_path(const std::string& file_name) {
    std::string name = file_name;
    // Backslashes are turned into slashes first, since the path class on this platform would take
    // "..\x.json" as one harmless-looking name instead of ".." and "x.json".
    std::replace(name.begin(), name.end(), '\\', '/');
    const fs::path rel(name);
    bool escapes = rel.is_absolute() || rel.has_root_name() || rel.has_root_directory();
    // Whole components are compared, so a name such as "a..b.json" is still accepted.
    for (const auto& part : rel) {
        if (part == "..") escapes = true;
    }
    if (escapes) throw ValueError("Data file name must stay inside the data folder: " + file_name);
    return get_data_path() / rel;
}

// ".<name>.tmp-<pid>-<n>": the temporary a save of <name> writes before renaming it over the file.
std::string temporary_prefix(const fs::path& file) {
    // Both the writer and the clean-up build names from this prefix; a change of the format must
    // be matched by the parsing in remove_stale_temporaries.
    std::string prefix(1, '.');
    prefix += file.filename().string();
    prefix += ".tmp-";
    return prefix;
}

// Removes temporaries of the file left by saves of processes that no longer run (killed mid-save).
void remove_stale_temporaries(const fs::path& file) {
    const std::string prefix = temporary_prefix(file);
    std::error_code ec;
    // The clean-up is best effort: a folder that cannot be listed ends the loop, and a file that
    // cannot be removed is passed over.
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        // For ".config.json.tmp-1234-7" the rest is "1234-7" and dash is 4, which leaves 1234 as
        // the process id. Names without digits on both sides of the dash are not ours and stay.
        if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) continue;
        if (rest.find_first_not_of("0123456789-") != std::string::npos) continue;
        long pid = 0;
        const auto [ptr, err] = std::from_chars(rest.data(), rest.data() + dash, pid);
        // A number too large for long, or one not used up to the dash, is skipped. Zero and
        // negative ids are skipped because kill() would take them as process groups.
        if (err != std::errc() || ptr != rest.data() + dash || pid <= 0) continue;
        // Another thread of this process may be in the middle of a save.
        if (pid == ::getpid()) continue;
        // Signal 0 sends nothing and only tests whether the process exists. Just ESRCH proves that
        // it is gone; a refusal such as EPERM means that it runs under another user, so its file
        // is kept.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its owner may still be saving
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

// A file of the data folder is written only where its folder, links resolved, is still inside the data
// folder: a sub-folder that is a link to elsewhere is refused, naming the link.
void refuse_folder_out_of_data(const fs::path& file) {
    std::error_code ec;
    const fs::path data = fs::weakly_canonical(get_data_path(), ec);
    if (ec) return;
    // This is the folder as named, with "." and ".." resolved in the text but links left in place;
    // the comparison with its resolved form below is what reveals a link.
    const fs::path folder = fs::absolute(file, ec).parent_path().lexically_normal();
    if (ec) return;
    const auto inside = [](const fs::path& path, const fs::path& root) {
        // Components are compared, not characters, so "/data2" does not count as inside "/data".
        // The path is inside when the root runs out first.
        const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        return r == root.end();
    };
    if (!inside(folder, data)) return;  // not a file of the data folder
    const fs::path real = fs::weakly_canonical(folder, ec);
    if (ec || inside(real, data)) return;
    throw RuntimeError("Cannot write data file " + file.string() + ": its folder " + folder.string() +
                       " is a link to " + real.string() + ", out of the data folder " + data.string() +
                       "; nothing was written");
}

bool ends_with_json(const std::string& s) { return s.size() >= 5 && s.compare(s.size() - 5, 5, ".json") == 0; }

// ----- saved text -----

void append_float(std::string& out, double x) {
    // JSON has no form for infinity or NaN, so such a value stops the save while the file is still
    // untouched.
    if (!std::isfinite(x)) throw ValueError("Out of range float values are not JSON compliant");
    out += float_repr(x);
}

void append_u_escape(std::string& out, unsigned cp) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
}

// Decodes the text one code point at a time and writes ASCII only, using an escape for everything
// outside the printable range. Malformed UTF-8 throws instead of being replaced, so a save cannot
// silently alter a text.
void append_string(std::string& out, const std::string& s) {
    out += '"';
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        unsigned cp = 0;
        std::size_t len = 1;
        // The lead byte tells the length of the sequence and supplies the top bits. A continuation
        // byte or a value from 0xF8 up cannot start one and is refused.
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            throw ValueError("Text is not valid UTF-8");
        }
        // A sequence cut short by the end of the text is refused before its missing bytes are
        // read.
        if (i + len > n) throw ValueError("Text is not valid UTF-8");
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) throw ValueError("Text is not valid UTF-8");
            // Each continuation byte adds six bits: for C3 A9, cp starts as 3 and becomes (3 << 6)
            // | 0x29 = 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms spell a small code point with too many bytes, as C0 80 does for 0.
        // Surrogates and values above 0x10FFFF are not characters in UTF-8 either.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw ValueError("Text is not valid UTF-8");
        // The index moves on before the switch, because its cases continue the outer loop directly
        // and would otherwise repeat the same character forever.
        i += len;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
            // Code points above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600, its upper
            // ten bits give 0xD83D and its lower ten 0xDE00.
            const unsigned v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

// Writes v at nesting depth level, recursing once per level. The caller has already indented the
// line, so only the members, at 4 * (level + 1) spaces, and the closing bracket, at 4 * level, are
// indented here.
void append_value(std::string& out, const Json& v, int level) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        // Unsigned values are read with their own type, so one above the signed 64-bit maximum is
        // written unchanged.
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: append_float(out, v.get<double>()); return;
        case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& el : v) {
                if (!first) out += ",\n";
                first = false;
                out.append(static_cast<std::size_t>(4 * (level + 1)), ' ');
                append_value(out, el, level + 1);
            }
            out += '\n';
            out.append(static_cast<std::size_t>(4 * level), ' ');
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            // Pointers to the members are sorted, not the members, so nothing is copied and the
            // document keeps its own order. The order is by bytes, which puts "B" before "a".
            std::vector<std::pair<const std::string*, const Json*>> items;
            items.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
            std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out += "{\n";
            bool first = true;
            for (const auto& [key, value] : items) {
                if (!first) out += ",\n";
                first = false;
                out.append(static_cast<std::size_t>(4 * (level + 1)), ' ');
                append_string(out, *key);
                out += ": ";
                append_value(out, *value, level + 1);
            }
            out += '\n';
            out.append(static_cast<std::size_t>(4 * level), ' ');
            out += '}';
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    throw TypeError(std::string("Object of type ") + v.type_name() + " is not JSON serializable");
}

// The error number comes in as an argument because clean-up calls made before the throw may change
// errno.
[[noreturn]] void throw_io(const std::string& what, const fs::path& file, int err) {
    throw RuntimeError(what + file.string() + ": " + std::strerror(err));
}

}  // namespace

fs::path get_data_path() {
    std::error_code ec;
    // When the absolute or the link-free form cannot be had, the best form found so far is used,
    // so this function gives a path in any case.
    fs::path abs = fs::absolute(data_dir(), ec);
    if (ec) abs = data_dir();
    fs::path p = fs::weakly_canonical(abs, ec);
    if (ec) p = abs.lexically_normal();
    // Trailing slashes are dropped so that the folder has one spelling; the size test keeps "/"
    // itself from becoming empty.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Splits at each slash and keeps empty parts: "a/b" gives "a" and "b", "a/" gives "a" and "", and
// an empty text gives one empty part. The result therefore has at least one element, which the
// callers' parts.back() relies on.
std::vector<std::string> JSONEditor::split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.emplace_back(path.substr(start));
            return parts;
        }
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

JSONEditor::JSONEditor(const std::string& file_name, const std::string& iter_type)
    : _path(data_file_path(file_name)), _iter_type(iter_type) {
    std::error_code ec;
    const std::string full = _path.string();
    // A name without the ".json" ending is reported just like a file that is not there.
    if (!fs::exists(_path, ec) || !ends_with_json(full)) {
        editor_log().error("__init__: " + full + " path was not found");
        throw FileNotFoundError("Missing data file: " + full);
    }
    if (!fs::is_regular_file(_path, ec)) throw ValueError("Data file is not a regular file: " + full);
    remove_stale_temporaries(_path);
    _read_data();
    // Without an iter_type the document stays as parsed. Otherwise its arrays are checked and
    // rebuilt here, once, so values added later do not pass through this step.
    if (!_iter_type.empty()) _data = to_iter(_data, _iter_type, _path, "");
}

std::string JSONEditor::read_document_text(const fs::path& file) {
    const RegularFileText read = read_regular_file(file, kMaxFileBytes, "The data file");
    // A file that could not be read is a RuntimeError; one that is of the wrong kind or too large
    // is a ValueError with the reader's own message.
    switch (read.failure) {
        case RegularFileFailure::none: return read.text;
        case RegularFileFailure::missing:
        case RegularFileFailure::unreadable: throw RuntimeError("Cannot read data file: " + file.string());
        case RegularFileFailure::not_regular:
        case RegularFileFailure::too_large: break;
    }
    throw ValueError(read.message);
}

// The document is replaced only after the parse succeeded, so a throw leaves the former one in
// place.
void JSONEditor::_read_data() { _data = parse_document(read_document_text(_path), _path); }

namespace {

// Builds a document from the parser's events. Each member is appended without a look-up (a key given
// twice is refused instead, through a hash set per object), so reading takes time linear in the text:
// the ordered map would otherwise search its members for each new one.
class DocumentBuilder {
public:
    // Only a reference to the path is kept, so the path must outlive the builder.
    explicit DocumentBuilder(const fs::path& file) : _file(file) {}
    // Moves the document out, so it is to be called once, after the parse has ended.
    Json take() { return std::move(_root); }

    // The parser goes on for as long as these callbacks return true. None of them returns false; a
    // refusal leaves as an exception, which also carries the message.
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& k) {
        Level& top = _levels.back();
        // The set stores its own copy of the key, which is why k can still be moved into top.key
        // afterwards.
        if (!top.keys.insert(k).second) {
            throw DuplicateKeyError("Duplicate key: " + value_place(_file, child_path(k)) +
                                    " is given twice; each key may appear only once in an object");
        }
        top.key = std::move(k);
        return true;
    }
    // Throws the library's base exception, the type that parse_document catches; the message is
    // held in that base and survives.
    [[noreturn]] bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { throw e; }

private:
    // One container that is still open. Its value pointer leads into the parent's storage, which
    // would move if the parent got another member, so members must be appended to the innermost
    // level only.
    struct Level {
        Json* value;
        std::string path;
        std::unordered_set<std::string> keys;  // objects: the keys met so far
        std::string key;                       // objects: the key of the value to come
        std::size_t index = 0;                 // arrays: the next element
    };

    std::string child_path(const std::string& name) const {
        const std::string& path = _levels.back().path;
        return path.empty() ? name : path + "/" + name;
    }
    // Places v as the next value and returns where it now is.
    Json& place(Json v) {
        if (_levels.empty()) {
            _root = std::move(v);
            return _root;
        }
        Level& top = _levels.back();
        if (top.value->is_object()) {
            // The vector under the ordered map: appended as it is, the key known to be new.
            auto& members = top.value->get_ref<Json::object_t&>();
            members.emplace_back(std::move(top.key), std::move(v));
            return members.back().second;
        }
        // Counts the elements placed so far, so that open() can name the next one in a path.
        ++top.index;
        auto& elements = top.value->get_ref<Json::array_t&>();
        elements.push_back(std::move(v));
        return elements.back();
    }
    bool put(Json v) {
        count();
        place(std::move(v));
        return true;
    }
    // Each value counts; past the bound the parse stops before the document grows further.
    void count() {
        // The check comes before the value is placed. Keys are not counted, and a container counts
        // once, when it opens.
        if (++_values > JSONEditor::kMaxValues) {
            throw ValueError(_file.string() + " holds more than " + std::to_string(JSONEditor::kMaxValues) +
                             " values (each number, text, true, false, null, array and object counts one); a data "
                             "file may hold at most " +
                             std::to_string(JSONEditor::kMaxValues) + ", so that reading it stays within memory");
        }
    }
    bool open(Json container) {
        count();
        // The path must be taken before place(), which moves the key out and advances the index.
        // An object that is the first element of "a" gets the path "a/0".
        std::string path;
        if (!_levels.empty()) {
            const Level& top = _levels.back();
            path = child_path(top.value->is_object() ? top.key : std::to_string(top.index));
        }
        Json& placed = place(std::move(container));
        _levels.push_back({&placed, std::move(path), {}, {}, 0});
        return true;
    }
    bool close() {
        // The container was placed in the document when it opened, so closing it only makes its
        // parent the innermost level again.
        _levels.pop_back();
        return true;
    }

    const fs::path& _file;
    std::size_t _values = 0;
    Json _root;
    std::vector<Level> _levels;  // the open containers; a parent is not changed while a child is open
};

}  // namespace

Json JSONEditor::parse_document(const std::string& text, const fs::path& file) {
    // The depth is checked before anything is built, because to_iter and append_value recurse once
    // per level and the limit bounds their stack use on a parsed document.
    check_nesting(text, file);
    DocumentBuilder builder(file);
    try {
        Json::sax_parse(text, &builder);
    } catch (const Json::exception& e) {  // syntax errors, and numbers beyond the double range
        std::string what = e.what();
        const std::size_t close = what.find("] ");
        if (what.rfind("[json.exception", 0) == 0 && close != std::string::npos) what.erase(0, close + 2);
        throw ValueError(file.string() + " is not valid JSON: " + what);
    }
    return builder.take();
}

// Counts open brackets without parsing. Exactly kMaxNesting levels pass, one more throws;
// unbalanced brackets are left for the parser to refuse.
void JSONEditor::check_nesting(std::string_view text, const fs::path& file) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // The character after a backslash is skipped, so an escaped quote does not end the
                // string and brackets inside the string stay uncounted.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) {
                throw ValueError(file.string() + " nests arrays and objects deeper than " +
                                 std::to_string(kMaxNesting) + " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

std::string JSONEditor::_type_name(const Json& value) const {
    switch (value.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::object: return "dict";
        // Tuples and sets are stored as plain arrays, so the name of an array comes from the
        // conversion this editor was made with.
        case Json::value_t::array: return _iter_type == "tuple" || _iter_type == "set" ? _iter_type : "list";
        default: return value.type_name();
    }
}

Json& JSONEditor::_child(Json& container, const std::string& key) const {
    // Indexing an object with an absent key would insert a null member, so callers confirm the key
    // with _traverse_json first.
    if (container.is_object()) return container[key];
    const std::string type = _type_name(container);
    if (container.is_string()) throw TypeError("string indices must be integers, not 'str'");
    // This has to precede the array test, since a set is stored as an array too.
    if (type == "set") throw TypeError("'set' object is not subscriptable");
    if (container.is_array()) throw TypeError(type + " indices must be integers or slices, not str");
    throw TypeError("'" + type + "' object is not subscriptable");
}

// Returns the container that holds the last key, not the value under it. For {"a": {"b": 1}} and
// "a/b" the result is the object under "a", and the caller applies "b" itself. An empty path gives
// the whole document, whatever current_obj is.
Json& JSONEditor::_traverse_json(const std::vector<std::string>& path, Json* current_obj) {
    if (path.empty()) return _data;
    Json* current = current_obj ? current_obj : &_data;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const std::string& key = path[i];
        bool contains = false;
        if (current->is_object()) {
            contains = current->contains(key);
        } else if (current->is_array()) {
            // In an array the key is looked for as a text element, not as an index, and in a text
            // as a substring. So the returned container need not be an object, and callers that
            // change it must check that.
            contains = std::find(current->begin(), current->end(), Json(key)) != current->end();
        } else if (current->is_string()) {
            contains = current->get_ref<const std::string&>().find(key) != std::string::npos;
        } else {
            throw TypeError("argument of type '" + _type_name(*current) + "' is not iterable");
        }
        if (!contains) {
            editor_log().error("_traverse_json: path <" + _path.string() + "> does not exist");
            throw KeyError(kPathDoesNotExist);
        }
        // The last key returns before the step down; an earlier key that was found in an array or
        // a text makes _child throw TypeError.
        if (i + 1 == path.size()) return *current;
        current = &_child(*current, key);
    }
    return *current;  // not reached
}

// Gives a reference into the document, so a change made through it is part of the next save. The
// ordered map keeps its members in a vector, so adding or removing members there can leave the
// reference dangling.
Json& JSONEditor::get_data(const std::string& path) {
    const auto parts = split_path(path);
    Json* container = nullptr;
    try {
        container = &_traverse_json(parts);
    } catch (const KeyError&) {
        editor_log().error("get_data: " + _path.string() + " path does not exist");
        throw KeyError(missing_or_not_an_object(_data, parts, path, _path));
    } catch (const TypeError&) {
        throw not_an_object(_data, parts, _path);
    }
    // The last key may have been found in a list or a text, which has no value to give for it; the
    // error then names that value and its place.
    try {
        return _child(*container, parts.back());
    } catch (const TypeError&) {
        throw not_an_object(_data, parts, _path);
    }
}

void JSONEditor::update(const std::string& path, const Json& val) {
    // Converted first, so a literal that cannot be parsed throws before the document is looked at.
    Json converted = _to_correct_type(val);
    const auto parts = split_path(path);
    Json* container = nullptr;
    try {
        container = &_traverse_json(parts);
    } catch (const KeyError&) {
        // The document stays as it was: other unsaved changes of this editor are kept.
        editor_log().error("update: " + _path.string() + " path does not exist");
        throw KeyError(missing_or_not_an_object(_data, parts, path, _path));
    } catch (const TypeError&) {
        throw not_an_object(_data, parts, _path);
    }
    // Lists and texts can pass the walk as well, but only an object has a member to replace. The
    // key is known to exist, so update() replaces a value and does not create one.
    if (!container->is_object()) throw not_an_object(_data, parts, _path);
    (*container)[parts.back()] = std::move(converted);
}

void JSONEditor::add(const std::string& path, Json val, const std::string& key) {
    std::vector<std::string> parts = split_path(path);
    // split_path turns "" into one empty part; clearing it makes _traverse_json return the
    // document itself, so the entry goes to the top level.
    if (parts.size() == 1 && parts[0].empty()) parts.clear();
    Json& container = _traverse_json(parts);
    // _traverse_json stops one level above the object named by the path, hence the extra step
    // down. The path must already exist; missing objects on the way are not created.
    Json& target = parts.empty() ? container : _child(container, parts.back());
    if (!target.is_object()) {
        const std::string type = _type_name(target);
        if (type == "list") throw TypeError("list indices must be integers or slices, not str");
        throw TypeError("'" + type + "' object does not support item assignment");
    }
    // An existing entry of this key is replaced and keeps its place; a new one goes to the end.
    // The value is stored as given, without the text conversion that update() applies.
    target[key] = std::move(val);
}

// Gives the text under which a name is stored as a key. Names that are not texts take their JSON
// spelling, so 5 becomes "5" and null becomes "null"; arrays, objects and floats that are not
// finite throw TypeError.
std::string JSONEditor::_key_text(const Json& name) {
    switch (name.type()) {
        case Json::value_t::string: return name.get<std::string>();
        case Json::value_t::boolean: return name.get<bool>() ? "true" : "false";
        case Json::value_t::null: return "null";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return name.dump();
        case Json::value_t::number_float:
            if (std::isfinite(name.get<double>())) return float_repr(name.get<double>());
            break;
        default: break;
    }
    throw TypeError(std::string("keys must be str, int, float, bool or None, not ") + name.type_name());
}

void JSONEditor::save() const {
    // Serialised first; a file that already holds this text is not written again (write_text_atomically).
    const std::string text = serialise(_data) + "\n";
    write_text_atomically(_path, text);
}

// Adds no line break at the end; save() and write_document() append it, so that both leave the
// same bytes for the same document.
std::string JSONEditor::serialise(const Json& data) {
    std::string out;
    append_value(out, data, 0);
    return out;
}

void JSONEditor::write_document(const fs::path& file, const Json& data) {
    // Serialising fails before the file is touched; the file ends with a line break, as the shipped ones do.
    write_text_atomically(file, serialise(data) + "\n");
}

// Replaces the file as a whole: the text goes to a temporary in the same folder, is flushed to
// disk and then renamed over the name. A reader sees the old text or the new one, not a part, and
// a failure before the rename leaves the old file in place.
void JSONEditor::write_text_atomically(const fs::path& file, const std::string& text) {
    // The file itself, never what a link in its place points to: the temporary is written beside it and
    // renamed over the name, so a link there is replaced, and its target is left as it was.
    const fs::path& target = file;
    // A bare file name has no folder part, and the empty path could not be opened for the
    // directory flush below.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    refuse_folder_out_of_data(target);
    struct stat before {};
    // lstat looks at the name itself, so a link is seen as a link and not as the file it points
    // to.
    const bool exists = ::lstat(target.c_str(), &before) == 0;
    const bool link = exists && S_ISLNK(before.st_mode);
    // A link is not compared, since it is to be replaced even when its target already holds the
    // same text. The text's own length serves as the size limit, because a longer file cannot be
    // equal.
    if (exists && S_ISREG(before.st_mode)) {
        // An unchanged file is not written again (its folder may be read-only, its disk full).
        const RegularFileText now = read_regular_file(target, text.size(), "The data file", false);
        if (now.ok() && now.text == text) return;
    }
    // The process id keeps processes apart, and the counter keeps apart the threads and successive
    // saves of this one.
    static std::atomic<unsigned> counter{0};
    std::string tmp_name = temporary_prefix(target);
    tmp_name.append(std::to_string(::getpid())).append("-").append(std::to_string(counter.fetch_add(1)));
    const fs::path tmp = folder / tmp_name;
    // O_EXCL refuses a name that already exists, so no other file or link can be written through
    // by chance.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw_io("Cannot write data file ", target, errno);  // the file meant, not its temporary
    // For failures while the descriptor is open: closes it, removes the temporary and throws, so
    // it does not return to the caller.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw_io("Cannot write data file ", target, err);
    };
    // The rename puts a new file under the name, so the old permissions have to be carried over.
    // fchmod is used because the umask does not reduce it; a file that is new or replaces a link
    // keeps the 0644 less the umask.
    if (exists && S_ISREG(before.st_mode)) (void)::fchmod(fd, before.st_mode & 07777);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write() may take fewer bytes than asked or be interrupted by a signal, so the loop goes
        // on from where it stopped until nothing is left.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the name pointing
    // to an empty or partial file.
    if (::fsync(fd) != 0) fail(errno);
    // close() can still report a write error. The descriptor must not be closed a second time, so
    // fail() is not used here.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_io("Cannot write data file ", target, err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_io("Cannot write data file ", target, err);
    }
    // Flushing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here is not reported.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    // Told only after the rename succeeded, since until then the link is still there.
    if (link) {
        const std::string said = "[GX] " + target.string() +
                                 " was a symbolic link; it is now a file of its own, and what the link pointed to "
                                 "was left unchanged";
        editor_log().warning(said);
        std::fprintf(stderr, "%s\n", said.c_str());
    }
}

// Without a file the error messages carry no place.
Json JSONEditor::_to_iter(const Json& data, const std::string& iter_type) { return to_iter(data, iter_type, {}, ""); }

// Builds a converted copy; tuples and sets both remain JSON arrays. "tuple" keeps all elements and
// converts nested values, while "set" drops repeats and refuses arrays and objects as elements:
// [3, 1, 3] becomes [3, 1]. The iter_type is checked only where an array is met.
Json JSONEditor::to_iter(const Json& data, const std::string& iter_type, const fs::path& file,
                         const std::string& path) {
    auto fail = [&](const std::string& what) {
        if (file.empty()) throw TypeError(what);
        throw TypeError(what + ": " + value_place(file, path));
    };
    if (data.is_array()) {
        if (iter_type != "tuple" && iter_type != "set") fail("Unknown array conversion: " + iter_type);
        Json out = Json::array();
        for (const auto& el : data) {
            if (iter_type == "set") {
                if (el.is_array() || el.is_object()) {
                    const std::string what =
                        "may hold only texts, numbers, true, false and null, got " + shown_value(el);
                    if (file.empty()) throw TypeError("A list of this file " + what);
                    throw TypeError(value_place(file, path) + " " + what);
                }
                // The first of equal elements stays in its place. Numbers compare by value, so 1
                // and 1.0 count as equal. The search makes the time quadratic in the array's
                // length.
                if (std::find(out.begin(), out.end(), el) != out.end()) continue;
                out.push_back(el);
                continue;
            }
            // Elements are passed the array's own path, so an error inside one names the array and
            // not the index.
            out.push_back(to_iter(el, iter_type, file, path));
        }
        return out;
    }
    if (data.is_object()) {
        Json out = Json::object();
        // The keys are already distinct: appended without a look-up, in their order.
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(data.size());
        for (auto it = data.begin(); it != data.end(); ++it) {
            members.emplace_back(it.key(),
                                 to_iter(it.value(), iter_type, file, path.empty() ? it.key() : path + "/" + it.key()));
        }
        return out;
    }
    return data;
}

// Turns text, such as typed input, into the value it spells. The tests run in a fixed order: a
// bracket anywhere selects parse_literal even if the text also has a dot, and a dot selects
// parse_float_text before the digits are looked at.
Json JSONEditor::_to_correct_type(const Json& val) {
    if (!val.is_string()) return val;  // booleans, numbers, null, arrays and objects keep their type
    const std::string& text = val.get_ref<const std::string&>();
    if (text.find_first_of("[{") != std::string::npos) return parse_literal(text);
    if (text == "true") return true;
    if (text == "false") return false;
    if (text.find('.') != std::string::npos) return parse_float_text(text);
    // all_of holds for an empty range, so the first test keeps "" a text. "12" goes to
    // parse_int_text, while "-12" has a character that is no digit and stays a text.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return parse_int_text(text);
    }
    return val;
}

}  // namespace gestrel
