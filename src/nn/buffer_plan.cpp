/*
 * Cuts a step sequence into stages and plans the memory for values passed between them. Values
 * registered through dedicated or shared are only recorded; allocate then sweeps the stages in
 * order, hands out slots, and creates the real memory once every slot size is final.
 */
#include "nn/buffer_plan.hpp"

#include <algorithm>

namespace gestrel::nn {

std::vector<int> split_stages(const std::vector<bool>& on_xnnpack, bool profile) {
    std::vector<int> stage(on_xnnpack.size());
    int current = -1;
    for (std::size_t s = 0; s < on_xnnpack.size(); ++s) {
        // A stage continues only when this step and the one before both run on XNNPACK and
        // profiling is off: {true, true, false, true} gives stages 0, 0, 1, 2.
        if (!on_xnnpack[s] || s == 0 || !on_xnnpack[s - 1] || profile) ++current;
        stage[s] = current;
    }
    return stage;
}

void BufferPlan::dedicated(int value, std::size_t floats) { _dedicated[value] = floats; }

void BufferPlan::shared(int value, std::size_t floats, int first, int last) {
    // A `last` before `first` is raised to `first`, so the release in allocate never comes before
    // the slot is assigned.
    _shared[value] = {floats, first, std::max(first, last)};
}

std::map<int, float*> BufferPlan::allocate(int stages, std::size_t extra,
                                           std::vector<std::vector<float>>& storage) const {
    std::vector<std::size_t> slot_size;
    std::map<int, std::size_t> slot_of;
    for (const auto& [v, floats] : _dedicated) {
        // These slots never enter free_slots, so no other value can reuse them.
        slot_of[v] = slot_size.size();
        slot_size.push_back(floats + extra);
    }
    std::map<int, std::vector<int>> produced_in, released_after;
    for (const auto& [v, need] : _shared) {
        if (_dedicated.count(v)) continue;
        produced_in[need.first].push_back(v);
        released_after[need.last].push_back(v);
    }
    std::vector<std::size_t> free_slots;
    for (int st = 0; st < stages; ++st) {
        for (int v : produced_in[st]) {
            const std::size_t need = _shared.at(v).floats + extra;
            // The smallest free buffer that fits, else the largest one grown, else a new one.
            auto best = free_slots.end();
            for (auto it = free_slots.begin(); it != free_slots.end(); ++it) {
                if (best == free_slots.end()) {
                    best = it;
                    continue;
                }
                const bool fits = slot_size[*it] >= need, best_fits = slot_size[*best] >= need;
                if (fits ? (!best_fits || slot_size[*it] < slot_size[*best])
                         : (!best_fits && slot_size[*it] > slot_size[*best]))
                    best = it;
            }
            if (best == free_slots.end()) {
                slot_of[v] = slot_size.size();
                slot_size.push_back(need);
            } else {
                slot_of[v] = *best;
                // Growing a slot is only bookkeeping here, as no memory exists yet: for a need of
                // 100, free slots of 80 and 120 give 120, while 40 and 80 give 80 grown to 100.
                slot_size[*best] = std::max(slot_size[*best], need);
                free_slots.erase(best);
            }
        }
        // Released after the stage's own values are placed, so a value last read in a stage never
        // shares memory with one produced there.
        for (int v : released_after[st]) free_slots.push_back(slot_of.at(v));
    }
    storage.assign(slot_size.size(), {});
    for (std::size_t k = 0; k < slot_size.size(); ++k) storage[k].assign(slot_size[k], 0.0f);
    std::map<int, float*> buffers;
    // The pointers hold only while `storage` keeps these inner vectors unresized; another allocate
    // into it invalidates them.
    for (const auto& [v, k] : slot_of) buffers[v] = storage[k].data();
    return buffers;
}

}  // namespace gestrel::nn
