#pragma once
// One editor object stands for one JSON data file of the data folder: it reads the file whole when it is
// made, reads and changes values by slash-separated key paths ("general/view/show_fps") in memory and
// writes the whole document back on save(). Not thread-safe; the shared settings editor adds a lock.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/json.hpp"

namespace gestrel {

class Logger;

class JSONEditor {
public:
    // file_name: relative to the data folder, sub-folders separated by "/" or "\". Absolute names and
    // names that climb out of the data folder are refused (ValueError). iter_type "tuple" or "set"
    // converts every array after reading (see _to_iter). A folder in place of the file, text that is no
    // JSON or nests too deep is refused with a ValueError naming the file. Reading removes temporaries of
    // the file left behind by saves of processes that were killed.
    explicit JSONEditor(const std::string& file_name, const std::string& iter_type = "");
    virtual ~JSONEditor() = default;
    JSONEditor(const JSONEditor&) = delete;
    JSONEditor& operator=(const JSONEditor&) = delete;

    // The editor's own document; changes made through the reference are unsaved changes.
    Json& get_all_data() { return _data; }
    const Json& get_all_data() const { return _data; }
    // The value at a key path, the editor's own. Missing path: KeyError "JSON path does not exist".
    Json& get_data(const std::string& path);
    // Converts val (_to_correct_type) and puts it in place of the value at an existing key path.
    // A missing path throws KeyError and leaves the document exactly as it was.
    void update(const std::string& path, const Json& val);
    // Puts val under key inside the object at path ("" = the root); an existing key keeps its place.
    void add(const std::string& path, Json val, const std::string& key);
    // Writes the whole document: indentation 4, keys sorted, ASCII. Atomic: a temporary file in the same
    // folder is written, flushed and renamed over the original (a link there is replaced, never written
    // through). Nothing is written when the file already holds the same text.
    void save() const;

    // Full path of the data file.
    const std::filesystem::path& path() const { return _path; }
    const std::string& iter_type() const { return _iter_type; }

    // Texts are read the literal way: "true"/"false" -> booleans, "[...]"/"{...}" -> literal values,
    // a text holding "." -> floating-point number, digits only -> integer, anything else stays text.
    // Non-text values are kept as they are. A text that does not convert throws ValueError.
    static Json _to_correct_type(const Json& val);
    // "tuple": arrays stay arrays; "set": every array becomes the array of its distinct elements, and an
    // array holding an array or object throws TypeError; any other text: the first array throws TypeError.
    static Json _to_iter(const Json& data, const std::string& iter_type);
    // The saved text of a document: indentation 4, keys sorted by code point, ASCII with \uXXXX escapes,
    // no line break at the end (saving adds one). Non-finite numbers and invalid UTF-8 throw ValueError.
    static std::string serialise(const Json& data);
    // Serialises first, then replaces the file atomically with that text and one line break; on any
    // failure the old file is untouched.
    static void write_document(const std::filesystem::path& file, const Json& data);
    // Replaces the file by text atomically: a temporary file in the same folder is written, flushed and
    // renamed over it. A symbolic link in the file's place is replaced by the file (said on the console),
    // never written through; a file of the data folder whose folder is a link out of it is refused; a file
    // that already holds the text is not written. Throws RuntimeError when that fails; the old file is then
    // untouched.
    static void write_text_atomically(const std::filesystem::path& file, const std::string& text);

    // The largest data file read: the shipped ones hold well under a megabyte. With kMaxValues it bounds
    // what a data file costs in memory once read (a few hundred bytes per value, its texts a few times).
    static constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;
    // The most values a data file may hold (each number, text, true, false, null, array and object counts
    // one): the shipped ones hold a few thousand.
    static constexpr std::size_t kMaxValues = 250000;
    // The whole text of a data file, read only when it is a regular file of at most kMaxFileBytes (no wait
    // on a FIFO, no growth on a device). RuntimeError "Cannot read data file: <file>" when it is missing or
    // cannot be read, ValueError naming the file and what it is otherwise.
    static std::string read_document_text(const std::filesystem::path& file);

    // Deepest nesting of arrays and objects a data file may have; deeper files are refused before any
    // recursion over them.
    static constexpr int kMaxNesting = 64;
    // Parses a data file's text: ValueError naming the file for text that is no JSON, nests deeper than
    // kMaxNesting or holds more than kMaxValues values (refused as soon as the count is passed, so
    // memory stays bounded); DuplicateKeyError (a ValueError) naming the file and the key path for a key given twice
    // in one object.
    static Json parse_document(const std::string& text, const std::filesystem::path& file);
    // ValueError naming the file when the text nests arrays and objects deeper than kMaxNesting.
    static void check_nesting(std::string_view text, const std::filesystem::path& file);

    static std::vector<std::string> split_path(std::string_view path);
    // The object key a value becomes when it names an entry: texts as they are; numbers, booleans and
    // null as a JSON writer gives them; anything else throws TypeError.
    static std::string _key_text(const Json& name);

protected:
    // _to_iter whose errors name the file and the key path of the offending array.
    static Json to_iter(const Json& data, const std::string& iter_type, const std::filesystem::path& file,
                        const std::string& path);
    // Walks the key path from the root (or from current_obj) and returns the container of the last key.
    Json& _traverse_json(const std::vector<std::string>& path, Json* current_obj = nullptr);
    void _read_data();
    // The value under key in container, with the type errors of a non-object container.
    Json& _child(Json& container, const std::string& key) const;
    std::string _type_name(const Json& value) const;

    Json _data;
    std::filesystem::path _path;
    std::string _iter_type;
};

// Absolute data folder, links resolved, no trailing separator.
std::filesystem::path get_data_path();

}  // namespace gestrel
