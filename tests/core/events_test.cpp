// The event base, the gestures-active event, the event registry and trigger functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/json_editors/json_editor.hpp"
#include "core/parts_error.hpp"
#include "core/trigger_function.hpp"
#include "fakes.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/gestures_active_event.hpp"
#include "gesture_events/simple_gesture_event.hpp"

namespace gestrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A concrete event of the test: watches "pinch" and "fist" under "dom_hand" and "off_hand"; active while
// the dom hand pinches. Counts its state checks.
class TwoHandEvent : public SimpleGestureEvent {
public:
    // The base class takes the used gesture names, the trigger names and the body-part types, in
    // that order; the tables of watched gestures are filled separately in the body.
    TwoHandEvent() : SimpleGestureEvent({"pinch", "fist"}, {"move", "click"}, {"dom_hand", "off_hand"}) {
        _gestures["dom_hand"] = {{"pinch", nullptr}, {"fist", nullptr}};
        // The off_hand table has no fist entry although fist is among the used names: a gesture
        // counts as watched when the table of its body-part type has an entry for it, and a null
        // pointer there means it is not held.
        _gestures["off_hand"] = {{"pinch", nullptr}};
        // These kinds are what update() passes, and binding compares them with the function's
        // parameters. Keep both in step: two numbers for move, none for click.
        _declare_trigger_arguments("move", {ArgKind::number, ArgKind::number});
        _declare_trigger_arguments("click", {});
    }
    void update() override {
        _call_trigger("move", {Json(0.5), Json(0.25)});
        _call_trigger("click");
    }
    int checks = 0;

protected:
    // Runs after each stored notification and again on each get_state(), so a test that compares
    // checks has to allow for its own get_state() calls.
    void _check_state() override {
        ++checks;
        // The constructor put both keys in, so these subscripts find an existing entry and do not
        // add one.
        _state = _gestures["dom_hand"]["pinch"] != nullptr;
    }
};

// Builds a real Gesture on a tracker of FakePosition. The checker accepts whatever position it
// gets, so the tests decide by their own notifications when a gesture starts and ends. Each call
// returns a new object, so a test that ends or compares a gesture must keep the pointer.
GesturePtr gesture(const std::string& name, const std::string& part) {
    auto tracker = std::make_shared<PositionTracker>(part, position_class<FakePosition>());
    return std::make_shared<Gesture>(
        name, [](const PositionPtr&) { return true; }, tracker);
}

TEST(SimpleGestureEvent, NewEventHoldsUnboundTriggersAndNoBodyParts) {
    TwoHandEvent e;
    ASSERT_EQ(e.get_event_triggers().size(), 2u);
    // Both declared triggers are listed from the start; the function behind each converts to false
    // until one is bound.
    for (const auto& [type, f] : e.get_event_triggers()) EXPECT_FALSE(f) << type;
    EXPECT_TRUE(e.get_bodypart_name_to_type().empty());
    EXPECT_FALSE(e.get_state());
    e.update();  // unbound triggers do nothing
}

TEST(SimpleGestureEvent, TriggerBindingChecksNamesAndArgumentsBeforeBindingAnything) {
    TwoHandEvent e;
    std::vector<std::string> calls;
    // Joins both arguments into one entry, so a call that dropped either of them would show in the
    // number.
    auto move =
        trigger_lambda("move_cursor", [&](double x, double y) { calls.push_back("move " + std::to_string(x + y)); });
    auto click = trigger_lambda("left_click", [&] { calls.push_back("click"); });

    try {
        // The undeclared zoom stands after two valid names, so an implementation that bound each
        // entry as it went would already have bound click. The check after the catch block rules
        // that out.
        e.set_trigger_functions({{"click", click}, {"move", move}, {"zoom", click}});
        FAIL() << "undeclared trigger accepted";
    } catch (const PartsRuntimeError& err) {
        // The parts stay separate in the exception and what() joins them without a separator,
        // which is why the spaces belong to the first and last part.
        EXPECT_THAT(err.parts(),
                    ElementsAre("Unable to add trigger to event. ", "zoom", " not defined in event class."));
        EXPECT_STREQ(err.what(), "Unable to add trigger to event. zoom not defined in event class.");
    }
    EXPECT_FALSE(e.get_event_triggers().at("click")) << "nothing bound by a failing call";

    // Mismatched argument lists are refused while binding.
    EXPECT_THROW(e.set_trigger_functions({{"move", click}}), TypeError);
    // The reverse mismatch: click passes nothing, while move needs two numbers and has no
    // defaults.
    EXPECT_THROW(e.set_trigger_functions({{"click", move}}), TypeError);
    auto text_fn = trigger_lambda("type", [](const std::string&, const std::string&) {});
    // The count of two is right here, so the refusal comes from the kinds alone: texts where the
    // trigger passes numbers.
    EXPECT_THROW(e.set_trigger_functions({{"move", text_fn}}), TypeError);

    // An empty map is accepted and binds nothing, and the next two calls bind one trigger each: a
    // call need not cover every declared trigger.
    e.set_trigger_functions({});
    e.set_trigger_functions({{"move", move}});
    e.set_trigger_functions({{"click", click}});
    EXPECT_TRUE(e.get_event_triggers().at("move")) << "a second call leaves the first call's bindings";
    e.update();
    // The order is that of the calls in update(), not of the binding. 0.5 + 0.25 is 0.75, which
    // std::to_string writes with six decimals.
    EXPECT_THAT(calls, ElementsAre("move 0.750000", "click"));
}

TEST(SimpleGestureEvent, BodyPartMapMustCoverTheDeclaredTypes) {
    struct Case {
        const char* what;
        BodypartNames map;
        std::string error;  // empty: accepted
    };
    std::vector<Case> cases{
        {"both declared types", {{"Right", "dom_hand"}, {"Left", "off_hand"}}, ""},
        {"a third type beside them", {{"Right", "dom_hand"}, {"Left", "off_hand"}, {"head", "head"}}, ""},
        {"one missing",
         {{"Right", "dom_hand"}},
         "Unable to add bodypart names to event. \"dom_hand\", \"off_hand\" expected, but \"dom_hand\" given"},
        {"empty", {}, "Unable to add bodypart names to event. \"dom_hand\", \"off_hand\" expected, but none given"},
    };
    for (const auto& c : cases) {
        TwoHandEvent e;
        // The hands are swapped compared with the accepted cases, so the test can tell a replaced
        // map from one that was left alone.
        BodypartNames before{{"Left", "dom_hand"}, {"Right", "off_hand"}};
        e.set_bodypart_names(before);
        if (c.error.empty()) {
            e.set_bodypart_names(c.map);
            EXPECT_EQ(e.get_bodypart_name_to_type(), c.map) << c.what;
        } else {
            try {
                e.set_bodypart_names(c.map);
                // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would end the
                // whole test.
                ADD_FAILURE() << c.what << ": accepted";
            } catch (const PartsRuntimeError& err) {
                // c.error is a std::string, so this compares the text and not the two pointers.
                EXPECT_EQ(err.what(), c.error) << c.what;
                // Both refusals have five parts, also the one for the empty map, where the list of
                // given types is replaced by words.
                EXPECT_EQ(err.parts().size(), 5u);
            }
            EXPECT_EQ(e.get_bodypart_name_to_type(), before) << c.what << ": the earlier map stays";
        }
    }
    // With no desired states the event declares no body-part types, so there is nothing the map
    // has to cover.
    GesturesActiveEvent no_types(GesturesActiveEvent::DesiredStates{}, 1);
    EXPECT_NO_THROW(no_types.set_bodypart_names({})) << "an event without body-part types takes an empty map";
}

TEST(SimpleGestureEvent, NotificationsStoreOnlyWatchedGesturesOfMappedBodyParts) {
    TwoHandEvent e;
    auto left_pinch = gesture("pinch", "Left");
    e.notify_gesture_activated(left_pinch);
    EXPECT_EQ(e.checks, 0) << "body-part map never set: ignored";
    // Two body parts share dom_hand, so both write to the same table entry. The head goes to a
    // type the event does not declare, and "Body2" is mapped while the plain "Body" of the first
    // case is not.
    e.set_bodypart_names({{"Left", "dom_hand"}, {"Right", "dom_hand"}, {"Body2", "off_hand"}, {"head", "extra"}});

    struct Case {
        const char* what;
        GesturePtr g;
        bool activate;
        int checks_after;
        bool state_after;
    };
    auto right_pinch = gesture("pinch", "Right");
    // The rows run in order on one event, and each builds on the state the earlier ones left.
    // Left's pinch is stored, Right's replaces it, and then the end of Left's empties the entry
    // although it held Right's.
    std::vector<Case> cases{
        {"unknown body part", gesture("pinch", "Body"), true, 0, false},
        {"unwatched gesture name", gesture("wave", "Left"), true, 0, false},
        {"type without a table of its own", gesture("pinch", "head"), true, 0, false},
        {"watched: stored", left_pinch, true, 1, true},
        {"same gesture on the other hand replaces it", right_pinch, true, 2, true},
        {"either hand's end empties the entry", left_pinch, false, 3, false},
        {"end of an already empty entry still checks", right_pinch, false, 4, false},
    };
    for (const auto& c : cases) {
        if (c.activate) {
            e.notify_gesture_activated(c.g);
        } else {
            e.notify_gesture_deactivated(c.g);
        }
        EXPECT_EQ(e.checks, c.checks_after) << c.what;
        EXPECT_EQ(e.get_state(), c.state_after) << c.what;
        // Example: the first stored gesture brings checks to 1, the get_state() above raises it to
        // 2, and this puts it back to 1 so that the next row can expect 2.
        e.checks = c.checks_after;  // get_state checked once more
    }
    // The reference is taken before the notification, so a returned copy would still show an empty
    // entry below.
    GestureTable& live = e.get_all_gestures();
    e.notify_gesture_activated(left_pinch);
    EXPECT_EQ(live["dom_hand"]["pinch"], left_pinch) << "the live table";
}

// ---- GesturesActiveEvent ----

struct ActiveRig {
    explicit ActiveRig(GesturesActiveEvent::DesiredStates states, int frames = 1) : event(std::move(states), frames) {
        // The lambda keeps a pointer to this rig, so a rig must stay where it was built: in a
        // copied or moved one the event would still count into the old object.
        event.set_trigger_functions({{"active", trigger_lambda("count", [this] { ++fired; })}});
        event.set_bodypart_names({{"Right", "dom_hand"}, {"Left", "off_hand"}});
    }
    // One frame of the model: new and ended gestures are notified, gestures updated, then the event updated
    // while its last state was true.
    void frame(std::vector<GesturePtr> starting = {}, std::vector<GesturePtr> ending = {}) {
        // Starting gestures join held before the update loop, so a gesture has been held for 1
        // frame by the time the event is updated in its starting frame.
        for (auto& g : starting) {
            held.push_back(g);
            event.notify_gesture_activated(g);
            active = event.get_state();
        }
        // Gestures that end in this frame are still updated once more, because they leave held
        // afterwards.
        for (auto& g : held) g->update();
        for (auto& g : ending) {
            // Each ending gesture must be the same object that an earlier frame() started; erase
            // needs an element that is really in the list.
            held.erase(std::find(held.begin(), held.end(), g));
            event.notify_gesture_deactivated(g);
            active = event.get_state();
        }
        // The state is read after notifications and after updates, so an event that was never
        // notified is not updated here, even if its get_state() would return true.
        if (active) {
            event.update();
            active = event.get_state();
        }
    }
    GesturesActiveEvent event;
    std::vector<GesturePtr> held;
    bool active = false;
    int fired = 0;
};

// The count that matters is that of the wanted gesture held for the shortest time. Pinch starts in
// frame 1 and fist in frame 2, so fist reaches 3 in frame 4 and the trigger fires there, although
// pinch has reached 4.
TEST(GesturesActiveEvent, FiresOnceWhenTheCombinationHasHeldForFramesNr) {
    ActiveRig rig({{"dom_hand", {{"pinch", true}}}, {"off_hand", {{"fist", true}}}}, 3);
    auto pinch = gesture("pinch", "Right");
    auto fist = gesture("fist", "Left");
    rig.frame({pinch});
    rig.frame({fist});  // fist held 1, pinch 2
    rig.frame();
    EXPECT_EQ(rig.fired, 0);
    rig.frame();  // youngest (fist) held 3
    EXPECT_EQ(rig.fired, 1);
    // The count runs on from 4 to 8 and does not equal 3 again, so no further call follows.
    for (int i = 0; i < 5; ++i) rig.frame();
    EXPECT_EQ(rig.fired, 1) << "fires once per stretch";
    auto fist2 = gesture("fist", "Left");
    // Ending fist makes the event inactive. The new fist starts from its own count of 0 and
    // reaches 3 in the third frame from its start, while pinch has been held all along.
    rig.frame({}, {fist});
    rig.frame({fist2});
    rig.frame();
    rig.frame();
    EXPECT_EQ(rig.fired, 2) << "a wanted gesture ended and started anew";
}

// The held count belongs to the pinch gesture and goes on while fist blocks the event. When fist
// ends in frame 4 the pinch is already at 4, past the 3 that would have fired.
TEST(GesturesActiveEvent, UnwantedGestureBlocksWithoutRestartingTheCount) {
    ActiveRig rig({{"dom_hand", {{"pinch", true}, {"fist", false}}}, {"off_hand", {}}}, 3);
    auto pinch = gesture("pinch", "Right");
    auto fist = gesture("fist", "Right");
    rig.frame({pinch});
    rig.frame({fist});  // pinch reaches 2 while blocked
    rig.frame();        // 3 while blocked: missed
    rig.frame({}, {fist});
    for (int i = 0; i < 4; ++i) rig.frame();
    EXPECT_EQ(rig.fired, 0) << "the stretch reached frames_nr while the unwanted gesture was held";
}

TEST(GesturesActiveEvent, DefaultsAndEdgeCases) {
    ActiveRig one({{"dom_hand", {{"pinch", true}}}, {"off_hand", {}}});
    one.frame({gesture("pinch", "Right")});
    EXPECT_EQ(one.fired, 1) << "frames_nr 1 fires in the starting frame";

    // The constructor takes these counts as they are. The held count is 1 at the first update and
    // grows from there, so it does not equal 0 or -2.
    for (int frames : {0, -2}) {
        ActiveRig never({{"dom_hand", {{"pinch", true}}}, {"off_hand", {}}}, frames);
        never.frame({gesture("pinch", "Right")});
        for (int i = 0; i < 3; ++i) never.frame();
        EXPECT_EQ(never.fired, 0) << frames;
    }

    ActiveRig nothing_wanted({{"dom_hand", {{"fist", false}}}, {"off_hand", {}}});
    EXPECT_TRUE(nothing_wanted.event.get_state()) << "active while no unwanted gesture is held";
    EXPECT_FALSE(nothing_wanted.event._get_frames_held());
    // update() is called directly because the rig's frame() would skip it: no notification has set
    // active.
    EXPECT_NO_THROW(nothing_wanted.event.update());
    EXPECT_EQ(nothing_wanted.fired, 0) << "no held count: never fires";

    GesturesActiveEvent unbound({{"dom_hand", {{"pinch", true}}}}, 1);
    unbound.set_bodypart_names({{"Right", "dom_hand"}});
    auto pinch = gesture("pinch", "Right");
    unbound.notify_gesture_activated(pinch);
    // Brings the held count to 1, the value at which the event calls its trigger, so the update
    // below really reaches the unbound function.
    pinch->update();
    EXPECT_NO_THROW(unbound.update()) << "an unbound \"active\" does nothing";
}

// Right's pinch fills the dom_hand condition alone. In the second frame Left's pinch is at 1 and
// Right's at 2; the lower count equals the default of 1, so the trigger fires.
TEST(GesturesActiveEvent, SameGestureUnderTwoTypesIsTwoConditions) {
    ActiveRig rig({{"dom_hand", {{"pinch", true}}}, {"off_hand", {{"pinch", true}}}});
    rig.frame({gesture("pinch", "Right")});
    EXPECT_FALSE(rig.active);
    rig.frame({gesture("pinch", "Left")});
    EXPECT_EQ(rig.fired, 1);
}

TEST(GestureEvents, RegistryBuildsEventsFromNamedArguments) {
    // Each registry test registers the events itself so that it can run alone. In a full run this
    // happens several times in one process, so a repeated call must stay harmless.
    register_core_events();
    auto factory = GestureEvents::get_event("GesturesActiveEvent");
    auto event = factory(Json{{"desired_gesture_states", {{"hand", {{"pinch", true}, {"fist", false}}}}}});
    // A gesture that must not be held counts as used too: fist is wanted as false, yet the event
    // has to be told about it.
    EXPECT_EQ(event->get_all_used_gestures(), (NameSet{"fist", "pinch"}));
    EXPECT_EQ(event->get_event_trigger_types(), (NameSet{"active"}));
    EXPECT_EQ(event->get_bodypart_types(), (NameSet{"hand"}));

    // Each refusal names the value by its key path in the events file (here the entry "pinch_hold") and
    // says what is wanted, in the program's own words.
    const std::string file = (get_data_path() / "events.json").string();
    struct Case {
        const char* what;
        Json args;
        std::string message;  // after "\"pinch_hold/args/" and the file
    };
    const Json states{{"hand", {{"pinch", true}}}};
    std::vector<Case> cases{
        {"missing required", Json::object(),
         "desired_gesture_states\" in " + file + " is missing: GesturesActiveEvent needs it"},
        {"unexpected name", Json{{"desired_gesture_states", states}, {"speed", 2}},
         "speed\" in " + file +
             " is not an argument of GesturesActiveEvent (it takes \"desired_gesture_states\", "
             "\"frames_nr\")"},
        {"wrong type", Json{{"desired_gesture_states", states}, {"frames_nr", "three"}},
         "frames_nr\" in " + file + " must be a whole number from 1 to 108000, got \"three\""},
        {"args not an object", Json::array({1}),
         "\" in " + file + " must be an object of named arguments for GesturesActiveEvent, got [1]"},
        {"states not an object", Json{{"desired_gesture_states", Json::array({"pinch"})}},
         "desired_gesture_states\" in " + file +
             " must be an object of body-part types, each an object of gesture "
             "names and true or false, got [\"pinch\"]"},
        {"a state not true or false", Json{{"desired_gesture_states", {{"hand", {{"pinch", 1}}}}}},
         "desired_gesture_states/hand/pinch\" in " + file + " must be true or false, got 1"},
    };
    for (const auto& c : cases) {
        try {
            // The factory is not given the file or the entry name; it takes them from this object,
            // which therefore has to live until the factory has thrown.
            EventArgsPlace place(file, "pinch_hold");
            factory(c.args);
            ADD_FAILURE() << c.what;
        } catch (const Error& e) {
            // An args value that is no object is at fault itself, so its path ends at args; in the
            // other cases a slash and the key follow.
            const std::string prefix = c.args.is_array() ? "\"pinch_hold/args" : "\"pinch_hold/args/";
            EXPECT_EQ(e.what(), prefix + c.message) << c.what;
        }
    }
}

// An out-of-range float made an int is undefined, and a count the held frames never equal never fires: the
// held-frames count of GesturesActiveEvent from the events file is refused unless it is a whole number from 1
// to an hour of frames (20.9 is not cut to 20).
TEST(GesturesActiveEvent, FramesNrIsAWholeNumberOfAtLeastOneFrame) {
    register_core_events();
    auto factory = GestureEvents::get_event("GesturesActiveEvent");
    const Json states{{"hand", {{"pinch", true}}}};
    struct Case {
        Json frames_nr;
        bool accepted;
    };
    // 2147483648 is one more than a 32-bit int holds. A float passes if its value is whole, as
    // 20.0 does, while true and the text "20" are refused although they could be converted. 1,
    // 108000 and 108001 mark the ends of the range.
    const std::vector<Case> cases{{1e308, false}, {-1e300, false}, {2147483648LL, false}, {-5, false},      {0, false},
                                  {20.9, false},  {true, false},   {"20", false},         {nullptr, false}, {1, true},
                                  {20.0, true},   {108000, true},  {108001, false}};
    for (const Case& c : cases) {
        // Adds the tried value to each failure message, as the rows have no names.
        SCOPED_TRACE(c.frames_nr.dump());
        const Json args{{"desired_gesture_states", states}, {"frames_nr", c.frames_nr}};
        if (c.accepted) {
            EXPECT_NO_THROW(factory(args));
            continue;
        }
        try {
            factory(args);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr("args/frames_nr\" in "));
            EXPECT_THAT(e.what(), testing::HasSubstr(" must be a whole number from 1 to 108000, got "));
        }
    }
}

TEST(GestureEvents, UnknownNamesFailWithTheTwoPartError) {
    register_core_events();
    // Names must match exactly: a change of case or a trailing space is refused, and so is the
    // base class, which is not registered as an event.
    for (std::string name :
         {"gesturesactiveevent", "GesturesActiveEvent ", "SimpleGestureEvent", "MouthTriggerEvent"}) {
        try {
            GestureEvents::get_event(name);
            ADD_FAILURE() << name;
        } catch (const PartsRuntimeError& e) {
            EXPECT_THAT(e.parts(), ElementsAre("Attempt to get an undefined event :", name));
        }
    }
}

// ---- TriggerFunction ----

TEST(TriggerFunction, CallChecksCountAndKindsAndFillsDefaults) {
    // Records the calls that get through, so the test sees both the converted values and whether a
    // handler ran at all.
    struct Mouse {
        std::vector<std::string> calls;
        void scroll(double speed) { calls.push_back("scroll " + std::to_string(static_cast<int>(speed))); }
        void keys(const std::vector<std::string>& k) { calls.push_back("keys " + std::to_string(k.size())); }
        void show(std::optional<std::vector<double>> point) { calls.push_back(point ? "point" : "none"); }
    };
    auto mouse = std::make_shared<Mouse>();
    auto scroll = trigger_method("scroll", mouse, &Mouse::scroll, {arg("speed", 5.0)});
    auto keys = trigger_method("key_combination", mouse, &Mouse::keys, {arg("keys")});
    // The null default reaches the handler as an empty optional, so show() logs "none". For speed,
    // which is not optional, null is refused below.
    auto show = trigger_method("show_nose_box", mouse, &Mouse::show, {arg("nose_point", nullptr)});
    EXPECT_EQ(scroll.bound_object(), mouse.get());

    scroll();
    scroll.call(2);
    // The array is one argument that becomes the vector of texts, not two arguments.
    keys.call(Json::array({"ctrl", "c"}));
    show();
    show.call(Json::array({1.0, 2.0}));
    EXPECT_THAT(mouse->calls, ElementsAre("scroll 5", "scroll 2", "keys 2", "none", "point"));

    struct Bad {
        const char* what;
        // Wrapped in a function so that the call, and with it the exception, happens inside the
        // try block of the loop.
        std::function<void()> call;
        std::string message;
    };
    std::vector<Bad> bad{
        {"too many", [&] { scroll.call(1, 2); }, "scroll takes 0 to 1 arguments, but was called with 2"},
        {"wrong kind", [&] { scroll.call("fast"); }, "Argument \"speed\" of scroll must be a number, got \"fast\""},
        {"missing", [&] { keys(); }, "key_combination takes 1 argument, but was called with 0"},
        {"bad element",
         [&] {
             keys.call(Json::array({1, 2}));
         },
         "Argument \"keys\" of key_combination is not of the kind it takes: [1,2]"},
        {"null for non-nullable", [&] { scroll.call(nullptr); },
         "Argument \"speed\" of scroll must be a number, got null"},
        {"unbound", [&] { TriggerFunction()(); }, "call of an unbound trigger function"},
    };
    for (const auto& b : bad) {
        try {
            b.call();
            ADD_FAILURE() << b.what;
        } catch (const TypeError& e) {
            EXPECT_EQ(e.what(), b.message) << b.what;
        }
    }
    // The five entries are those of the valid calls above: arguments are checked before the
    // handler is entered.
    EXPECT_EQ(mouse->calls.size(), 5u) << "no wrong call reached the handler";
}

TEST(TriggerFunction, BindTimeCheckAgainstWhatATriggerPasses) {
    auto none = trigger_lambda("left_click", [] {});
    auto xy = trigger_lambda("move_cursor", [](double, double) {});
    auto opt = trigger_lambda("scroll", [](double) {}, {arg("speed", 5.0)});
    // Has no named parameters; the last argument lets it take any number of further arguments of
    // the text kind.
    auto any_texts = TriggerFunction(
        "hotkey_combination", {}, [](const TriggerArgs&) {}, ArgKind::text);
    struct Case {
        const TriggerFunction* f;
        std::vector<ArgKind> passes;
        bool ok;
    };
    std::vector<Case> cases{
        {&none, {}, true},
        {&none, {ArgKind::number}, false},
        {&xy, {ArgKind::number, ArgKind::integer}, true},
        {&xy, {ArgKind::number}, false},
        {&xy, {ArgKind::text, ArgKind::number}, false},
        {&opt, {}, true},
        {&opt, {ArgKind::integer}, true},
        {&any_texts, {ArgKind::text, ArgKind::text, ArgKind::text}, true},
        {&any_texts, {ArgKind::number}, false},
    };
    for (const auto& c : cases) {
        // check_call returns an empty text when the kinds fit and the reason when they do not, and
        // it does not run the function. An integer fits a number parameter, and a parameter with a
        // default may be left out.
        EXPECT_EQ(c.f->check_call(c.passes).empty(), c.ok) << c.f->name() << " with " << c.passes.size();
    }
    EXPECT_THAT(xy.check_call({ArgKind::number}), HasSubstr("takes 2 arguments, but the trigger passes 1"));
}

TEST(TriggerFunction, RegistrationRefusesMismatchedParameterNames) {
    // Names, once given, must cover every parameter of the function: one name for two parameters
    // is refused.
    EXPECT_THROW(trigger_lambda("f", [](double, double) {}, {arg("x")}), ValueError);
    // A parameter without a default may not follow one with a default, since arguments are filled
    // in from the left.
    EXPECT_THROW(trigger_lambda("f", [](double, double) {}, {arg("x", 1.0), arg("y")}), ValueError);
}

}  // namespace
}  // namespace gestrel::test
