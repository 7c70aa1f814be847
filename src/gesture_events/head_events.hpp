#pragma once
namespace gestrel {
// Enters the head events (expression buttons, nose pointer, scroll, zoom, spoken nose box) in the
// event registry.
void register_head_events();
}  // namespace gestrel
