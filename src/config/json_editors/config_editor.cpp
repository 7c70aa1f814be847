#include "config/json_editors/config_editor.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/body_settings.hpp"
#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "config/regular_file.hpp"
#include "config/utils.hpp"

namespace gestrel {

namespace fs = std::filesystem;

namespace {

const Json& as_object(const Json& value, const fs::path& file, const std::string& path) {
    if (!value.is_object()) throw TypeError(value_place(file, path) + " must be an object, got " + shown_value(value));
    return value;
}

const Json& member(const Json& entry, const char* key, const fs::path& file, const std::string& path) {
    auto it = as_object(entry, file, path).find(key);
    if (it == entry.end()) throw KeyError(missing_key_message(file, path + "/" + key));
    return *it;
}

// What turns one document into another, member by member inside objects.
struct Diff {
    struct Member;
    std::optional<Json> value;    // the whole value is set to this
    bool removed = false;         // the member is gone
    bool sets = false;            // a value is set here or below
    std::vector<Member> members;  // both objects: the members that differ, in order
    bool empty() const { return !value && !removed && members.empty(); }
};

// A pair of a type that is still incomplete inside Diff cannot be named there (clang with libstdc++).
struct Diff::Member {
    std::string first;
    Diff second;
};

// The diff from before to after: the members of after that are new or differ (in after's order), then
// those of before that after lacks (in before's order). Time linear in the sizes of both: each object's
// members are found through a hash index of the other's.
Diff diff_between(const Json& before, const Json& after) {
    Diff diff;
    if (!before.is_object() || !after.is_object()) {
        if (before != after) {
            diff.value = after;
            diff.sets = true;
        }
        return diff;
    }
    auto add = [&diff](const std::string& key, Diff below) {
        if (below.empty()) return;
        diff.sets = diff.sets || below.sets;
        diff.members.push_back({key, std::move(below)});
    };
    // Most often both hold the same keys in the same order (one was copied from the other).
    if (before.size() == after.size()) {
        bool same_keys = true;
        for (auto b = before.begin(), a = after.begin(); same_keys && a != after.end(); ++a, ++b)
            same_keys = a.key() == b.key();
        if (same_keys) {
            for (auto b = before.begin(), a = after.begin(); a != after.end(); ++a, ++b)
                add(a.key(), diff_between(b.value(), a.value()));
            return diff;
        }
    }
    std::unordered_map<std::string_view, const Json*> unmatched;
    unmatched.reserve(before.size());
    for (auto it = before.begin(); it != before.end(); ++it) unmatched.emplace(it.key(), &it.value());
    for (auto it = after.begin(); it != after.end(); ++it) {
        const auto old = unmatched.find(it.key());
        Diff below;
        if (old == unmatched.end()) {
            below.value = it.value();
            below.sets = true;
        } else {
            below = diff_between(*old->second, it.value());
            unmatched.erase(old);
        }
        add(it.key(), std::move(below));
    }
    for (auto it = before.begin(); it != before.end() && !unmatched.empty(); ++it) {
        if (!unmatched.count(it.key())) continue;
        Diff gone;
        gone.removed = true;
        diff.members.push_back({it.key(), std::move(gone)});
    }
    return diff;
}

// Applies a diff to a document: a set value replaces what is there, members that differ replace theirs
// in place or join at the end, removed ones go. Where the document lacks an object on the way (or holds
// something else), one is made for what is set below; a removal there changes nothing. Time linear in
// the sizes of the document's objects that the diff reaches.
void apply_diff(const Diff& diff, Json& target) {
    if (diff.value) {
        target = *diff.value;
        return;
    }
    if (diff.members.empty()) return;
    if (!target.is_object()) {
        if (!diff.sets) return;
        target = Json::object();
    }
    // The vector under the ordered map, searched here by key: through a hash index when the diff names
    // more than a few members (a search per member would take time in their product).
    Json::object_t::Container& members = target.get_ref<Json::object_t&>();
    members.reserve(members.size() + diff.members.size());  // no move while the index views the keys
    constexpr std::size_t kFewMembers = 8;
    std::unordered_map<std::string_view, std::size_t> index;
    const bool indexed = diff.members.size() > kFewMembers;
    if (indexed) {
        index.reserve(members.size() + diff.members.size());
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
    }
    std::vector<bool> gone;
    auto position = [&](const std::string& key) -> std::optional<std::size_t> {
        if (indexed) {
            const auto found = index.find(key);
            if (found == index.end()) return std::nullopt;
            return found->second;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].first == key && (gone.empty() || !gone[i])) return i;
        }
        return std::nullopt;
    };
    for (const auto& [key, below] : diff.members) {
        const std::optional<std::size_t> at = position(key);
        if (below.removed) {
            if (!at) continue;
            gone.resize(members.size());
            gone[*at] = true;
            if (indexed) index.erase(key);
            continue;
        }
        if (at) {
            apply_diff(below, members[*at].second);
        } else if (below.sets) {
            members.emplace_back(key, Json());
            apply_diff(below, members.back().second);
            if (indexed) index.emplace(members.back().first, members.size() - 1);
        }
    }
    if (gone.empty()) return;
    Json::object_t::Container kept;
    kept.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i >= gone.size() || !gone[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    members.swap(kept);
}

// The settings file as it is on disk now; none when it is gone or no longer JSON. A file that is not a
// regular settings file (a FIFO, a device, a folder, far too large) or cannot be read is not read: with
// changes to save that is an error, for nothing is merged into what cannot be read.
std::optional<Json> read_back(const fs::path& file, bool changed) {
    const RegularFileText read = read_regular_file(file, JSONEditor::kMaxFileBytes, "The settings file");
    if (read.failure == RegularFileFailure::missing) return std::nullopt;
    if (!read.ok()) {
        if (!changed) return std::nullopt;
        throw RuntimeError("Cannot save the settings: " + read.message + "; nothing was written");
    }
    try {
        return JSONEditor::parse_document(read.text, file);
    } catch (const DuplicateKeyError&) {
        throw;  // someone's edit whose meaning is unclear: left as it is, this save fails
    } catch (const Error&) {
        return std::nullopt;  // damaged
    }
}

}  // namespace

ConfigEditor::ConfigEditor() : JSONEditor("config.json"), _saved(_data) {}

const Json ConfigEditor::get_data(const std::string& path) {
    std::lock_guard lock(_mutex);
    return JSONEditor::get_data(path);
}

const Json ConfigEditor::get_all_data() {
    std::lock_guard lock(_mutex);
    return _data;
}

void ConfigEditor::update(const std::string& path, const Json& val) {
    std::lock_guard lock(_mutex);
    JSONEditor::update(path, val);
}

void ConfigEditor::add(const std::string& path, Json val, const std::string& key) {
    std::lock_guard lock(_mutex);
    JSONEditor::add(path, std::move(val), key);
}

void ConfigEditor::save() {
    std::lock_guard save_lock(_save_mutex);
    Diff changes;
    Json whole;
    {
        std::lock_guard lock(_mutex);
        changes = diff_between(_saved, _data);
        whole = _data;
    }
    // Only a changed document is written: the file is written beside and renamed over (a link in its place
    // is replaced, never written through).
    const std::optional<Json> on_disk = read_back(path(), !changes.empty());
    Json merged;
    if (on_disk && on_disk->is_object()) {
        merged = *on_disk;
        if (!changes.empty()) {
            apply_diff(changes, merged);
            write_text_atomically(path(), serialise(merged) + "\n");
        }
    } else {
        // Gone or damaged: this run's whole document takes its place, when there is anything to save.
        merged = whole;
        if (!changes.empty()) write_text_atomically(path(), serialise(merged) + "\n");
    }
    std::lock_guard lock(_mutex);
    // Changes made while the file was written stay changes for the next save.
    const Diff later = diff_between(whole, _data);
    _saved = merged;
    _data = std::move(merged);
    apply_diff(later, _data);
}

template <class Visit>
void ConfigEditor::_walk_activated(const std::string& gesture_type, Visit&& visit) {
    const fs::path& file = path();
    if (gesture_type == "extremity_triggers") {
        const std::string base = "body_gestures/extremity_triggers";
        const Json& triggers = as_object(JSONEditor::get_data(base), file, base);
        for (auto it = triggers.begin(); it != triggers.end(); ++it) {
            if (truthy(member(it.value(), "activated", file, base + "/" + it.key()))) visit(it.key(), it.value());
        }
        return;
    }
    const std::string mode = body_mode_of(JSONEditor::get_data(kBodyModeKey), file);
    const std::string base = "body_gestures/exercises/" + mode;
    const Json& exercises = as_object(JSONEditor::get_data(base), file, base);
    for (auto e = exercises.begin(); e != exercises.end(); ++e) {
        const std::string exercise_path = base + "/" + e.key();
        if (!truthy(member(e.value(), "activated", file, exercise_path))) continue;
        const Json& states =
            as_object(member(e.value(), "states", file, exercise_path), file, exercise_path + "/states");
        for (auto it = states.begin(); it != states.end(); ++it) {
            if (truthy(member(it.value(), "activated", file, exercise_path + "/states/" + it.key())))
                visit(it.key(), it.value());
        }
    }
}

std::vector<std::string> ConfigEditor::get_activated_gesture_names(const std::string& gesture_type) {
    std::lock_guard lock(_mutex);
    std::vector<std::string> names;
    _walk_activated(gesture_type, [&](const std::string& name, const Json&) { names.push_back(name); });
    return names;
}

const Json ConfigEditor::get_activated_gestures(const std::string& gesture_type) {
    std::lock_guard lock(_mutex);
    Json out = Json::object();
    _walk_activated(gesture_type, [&](const std::string& name, const Json& attrs) { out[name] = attrs; });
    return out;
}

}  // namespace gestrel
