/*
 * Holds a frame's landmarks as body parts, each with a map from landmark name to optional
 * coordinates. Both levels are plain lists searched from the front, which keeps the order of
 * insertion and one entry per name. Modules fill separate records that combine can merge when
 * their body parts do not overlap.
 */
#include "core/raw_data.hpp"

#include <algorithm>

#include "config/errors.hpp"

namespace gestrel {

// The count is checked before the loop writes into the three-slot array. Two numbers leave the
// third slot at 0 and _size at 2.
Coordinates::Coordinates(std::initializer_list<double> values) : _v{0.0, 0.0, 0.0}, _size(0) {
    if (values.size() != 2 && values.size() != 3) {
        throw ValueError("coordinates take 2 or 3 numbers, got " + std::to_string(values.size()));
    }
    for (double v : values) _v[_size++] = v;
}

// Sizes are compared first, so a pair never equals a triple, even one whose third number is 0.
bool Coordinates::operator==(const Coordinates& other) const {
    return _size == other._size && std::equal(begin(), end(), other.begin());
}

void LandmarkMap::set(const std::string& landmark_name, std::optional<Coordinates> coordinates) {
    for (auto& entry : _entries) {
        if (entry.first == landmark_name) {
            entry.second = coordinates;
            return;
        }
    }
    _entries.emplace_back(landmark_name, coordinates);
}

// No value has two meanings here: the landmark is absent, or it was stored without coordinates.
// contains() tells them apart.
std::optional<Coordinates> LandmarkMap::get(const std::string& landmark_name) const {
    for (const auto& entry : _entries) {
        if (entry.first == landmark_name) return entry.second;
    }
    return std::nullopt;
}

bool LandmarkMap::contains(const std::string& landmark_name) const {
    return std::any_of(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == landmark_name; });
}

// The first landmark creates the body part, even when its coordinates are empty; a repeated
// landmark name overwrites the earlier value.
void RawData::add_landmark(const std::string& bodypart_name, const std::string& landmark_name,
                           std::optional<Coordinates> coordinates) {
    for (auto& part : _data) {
        if (part.first == bodypart_name) {
            part.second->set(landmark_name, coordinates);
            return;
        }
    }
    auto map = std::make_shared<LandmarkMap>();
    map->set(landmark_name, coordinates);
    _data.emplace_back(bodypart_name, std::move(map));
}

// All names are checked before anything is inserted, so a clash leaves this record unchanged. The
// landmark maps are shared with the other record afterwards, not copied.
void RawData::combine(const RawData& raw_data) {
    for (const auto& theirs : raw_data._data) {
        for (const auto& ours : _data) {
            if (ours.first == theirs.first) {
                throw RuntimeError("Attempt to combine two RawData instances that contain the same body parts");
            }
        }
    }
    _data.insert(_data.end(), raw_data._data.begin(), raw_data._data.end());
}

std::vector<std::string> RawData::get_bodyparts() const {
    std::vector<std::string> names;
    names.reserve(_data.size());
    for (const auto& part : _data) names.push_back(part.first);
    return names;
}

// Null means that nothing was added for the body part.
LandmarkMapPtr RawData::get_data(const std::string& bodypart_name) const {
    for (const auto& part : _data) {
        if (part.first == bodypart_name) return part.second;
    }
    return nullptr;
}

std::optional<Coordinates> RawData::get_landmark(const std::string& bodypart_name,
                                                 const std::string& landmark_name) const {
    auto map = get_data(bodypart_name);
    if (!map) return std::nullopt;
    return map->get(landmark_name);
}

}  // namespace gestrel
