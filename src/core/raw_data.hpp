#pragma once
// The landmarks of one frame: body-part name -> landmark name -> coordinates ([x, y] or [x, y, z]) or
// no value. Filled by the landmark detectors, read by the position trackers. Insertion order is kept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gestrel {

// Two or three numbers, held inline.
class Coordinates {
public:
    Coordinates(double x, double y) : _v{x, y, 0.0}, _size(2) {}
    Coordinates(double x, double y, double z) : _v{x, y, z}, _size(3) {}
    Coordinates(std::initializer_list<double> values);  // 2 or 3 values, else ValueError

    std::size_t size() const { return _size; }
    double operator[](std::size_t i) const { return _v[i]; }
    double x() const { return _v[0]; }
    double y() const { return _v[1]; }
    double z() const { return _v[2]; }  // 0 for two numbers
    const double* begin() const { return _v.data(); }
    const double* end() const { return _v.data() + _size; }
    bool operator==(const Coordinates& other) const;

private:
    std::array<double, 3> _v;
    std::uint8_t _size;
};

// The landmarks of one body part, in insertion order. Small (tens of entries): linear look-up.
class LandmarkMap {
public:
    using Entry = std::pair<std::string, std::optional<Coordinates>>;

    // Stores or replaces the landmark.
    void set(const std::string& landmark_name, std::optional<Coordinates> coordinates);
    // The landmark's coordinates; no value when absent or stored without coordinates.
    std::optional<Coordinates> get(const std::string& landmark_name) const;
    // Whether the name is listed (also when stored without coordinates).
    bool contains(const std::string& landmark_name) const;

    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }

private:
    std::vector<Entry> _entries;
};

using LandmarkMapPtr = std::shared_ptr<const LandmarkMap>;

class RawData {
public:
    RawData() = default;

    void add_landmark(const std::string& bodypart_name, const std::string& landmark_name,
                      std::optional<Coordinates> coordinates);
    // Takes over every body part of `raw_data` (its landmark maps whole). RuntimeError "Attempt to combine
    // two RawData instances that contain the same body parts" when they share one; nothing changes then.
    void combine(const RawData& raw_data);
    // Body-part names in insertion order.
    std::vector<std::string> get_bodyparts() const;
    // The record's own landmark map of the body part; null when absent.
    LandmarkMapPtr get_data(const std::string& bodypart_name) const;
    std::optional<Coordinates> get_landmark(const std::string& bodypart_name, const std::string& landmark_name) const;

private:
    std::vector<std::pair<std::string, std::shared_ptr<LandmarkMap>>> _data;
};

}  // namespace gestrel
