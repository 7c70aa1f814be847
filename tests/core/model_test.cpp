// The per-frame model driven by fake modules and logging events.
#include "core/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace gestrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Turns a braced list into the vector that switch_events takes for its additions. The pairs hold
// shared pointers, so the test and the model work on the same event objects, and the order written
// at the call is kept.
std::vector<std::pair<std::string, GestureEventPtr>> add(
    std::initializer_list<std::pair<std::string, GestureEventPtr>> l) {
    return l;
}

// The test framework builds a new fixture, and so a new Model, for each test. The fakes take their
// scripted states from world() and log into it. That state is shared and outlives a test, so it
// has to be reset between tests.
class ModelTest : public ::testing::Test {
protected:
    // Runs once the model member exists and before the test body adds a module, so the fakes start
    // with no states, log or flags left by an earlier test.
    void SetUp() override { reset_world(); }

    // A model with module "hand" (Left, Right) holding gestures of the given requirements.
    void add_hand(std::initializer_list<std::pair<std::string, PrimitiveSet>> gestures,
                  const std::string& name = "hand") {
        // The module has to be registered before its gestures, because add_gesture throws for a
        // module name it does not know.
        model.add_module(name, std::make_shared<FakeModule>(name));
        for (const auto& [g, p] : gestures) model.add_gesture(name, g, p);
    }
    // Runs one frame on a small black picture. What is detected comes from world().states and not
    // from the pixels, and without the second argument of process_frame the frame is not taken as
    // blank although it is all zero.
    RawData frame() {
        cv::Mat image(4, 4, CV_8UC1, cv::Scalar(0));
        return model.process_frame(image);
    }
    // Replaces the whole table of one body part: a primitive left out reads no value afterwards,
    // it does not keep its old one. The states stay in force for later frames until they are set
    // again.
    void set(const std::string& module, const std::string& part, std::map<std::string, bool> states) {
        world().states[module][part] = std::move(states);
    }

    Model model;
};

TEST_F(ModelTest, ErrorsCarryTheirTexts) {
    add_hand({{"pinch", {{"p1", true}}}});
    auto e = std::make_shared<LoggingEvent>("E", NameSet{"pinch"});
    // E has to be in the table beforehand, or the first case below would add it successfully
    // instead of meeting a duplicate.
    model.switch_events({}, add({{"E", e}}));
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // All the calls run on the same model, one after another. The gesture cases tell apart an
    // unknown module (eye) and an unknown gesture (wave), while hand and pinch do exist.
    std::vector<Case> cases{
        {"add twice", [&] { model._add_event("E", e); },
         "attempt to add an event to the module that has already been added: E"},
        {"remove unknown", [&] { model._remove_event("X"); },
         "attempt to remove an event to the module that has not been added: X"},
        {"gesture to missing module", [&] { model.add_gesture("eye", "blink", {}); },
         "eye module not found. Attempt to add a gesture blink to invalid module"},
        {"remove unknown gesture", [&] { model.remove_gesture("wave"); },
         "Attempt to remove a gesture that has not been added to the Module: wave"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached when the call returns normally. The failure does not stop the test, so the
            // remaining cases still run.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const RuntimeError& err) {
            // One side is a std::string, so this compares the characters and not two pointers.
            EXPECT_EQ(err.what(), c.message) << c.what;
        }
    }
    // The refused calls have neither added a second entry nor taken E away.
    EXPECT_EQ(model.get_events().size(), 1u);
}

TEST_F(ModelTest, SecondDefinitionOfAGestureNameIsIgnored) {
    add_hand({{"pinch", {{"p1", true}}}});
    model.add_module("head", std::make_shared<FakeModule>("head", NameSet{"head"}));
    // No exception here: a gesture name belongs to the first module that defined it, and a later
    // definition is dropped whole. The head module therefore does not start to watch primitive a,
    // as the empty set below shows.
    model.add_gesture("head", "pinch", {{"a", true}});
    EXPECT_EQ(model.get_gesture_to_module().at("pinch"), "hand");
    EXPECT_TRUE(model.get_module("head")->get_currently_used_primitives().empty());
}

TEST_F(ModelTest, NotificationOrderOfOneFrame) {
    add_hand({{"pinch", {{"p1", true}}}, {"fist", {{"p2", true}}}});
    auto e1 = std::make_shared<LoggingEvent>("E1", NameSet{"pinch"});
    auto e2 = std::make_shared<LoggingEvent>("E2", NameSet{"fist"});
    // E1 turns active when pinch starts and inactive when it ends, while E2 is active without fist
    // having to hold. The two show which calls depend on a gesture and which on the state alone.
    e1->state_follows_gestures = true;
    e2->state = true;  // active from the start
    model.switch_events({}, add({{"E1", e1}, {"E2", e2}}));
    // Each event is set up and asked for its state before the next one is handled. No gesture is
    // active yet, so no activated call comes between the two.
    EXPECT_THAT(log_of({"E"}), ElementsAre("E1.set_up", "E1.get_state", "E2.set_up", "E2.get_state"));
    // Drops the set-up entries, so that the indices below count from the start of the frame.
    world().log.clear();

    set("hand", "Left", {{"p1", true}, {"p2", false}});
    frame();
    // The new gesture is announced with 0 frames held, then every gesture is updated, then the events.
    std::vector<std::string> events;
    for (auto& line : log_of({"E1", "E2", "detect"})) events.push_back(line);
    // Stops the test here if the log is too short, since the indexing and begin() + 3 below would
    // otherwise run past its end.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "detect hand");
    // The gesture has been created but not yet updated, hence 0 frames. E1 is asked for its state
    // right after, and the answer makes it active in time for the updates of this same frame.
    EXPECT_EQ(events[1], "E1.activated pinch@Left held 0");
    EXPECT_EQ(events[2], "E1.get_state");
    // The order among active events is left open, so the tail is compared as a set of entries.
    EXPECT_THAT(std::vector<std::string>(events.begin() + 3, events.end()),
                UnorderedElementsAre("E1.update", "E1.get_state", "E2.update", "E2.get_state"));

    world().log.clear();
    set("hand", "Left", {{"p1", false}, {"p2", false}});
    frame();
    // The count runs 0 at creation, 1 after the first frame and 2 after the update in which pinch
    // is found to have ended. Ended gestures are reported before the events are updated, so E1 is
    // already inactive by then.
    EXPECT_THAT(log_of({"E1"}), ElementsAre("E1.deactivated pinch@Left held 2", "E1.get_state"))
        << "an ended gesture was updated first (held 2), and E1 is no longer updated";
    EXPECT_EQ(e1->updates, 1);
    // E2 was active in both frames, E1 in the first one alone.
    EXPECT_EQ(e2->updates, 2);
}

TEST_F(ModelTest, GestureThatHoldsWhenCreatedIsUpdatedInTheSameFrame) {
    add_hand({{"pinch", {{"p1", true}}}});
    auto e = std::make_shared<LoggingEvent>("E", NameSet{"pinch"});
    e->state_follows_gestures = true;
    // No frame count can be negative, so an update that is not called shows up as -1 and cannot be
    // confused with a count of 0.
    int held_seen = -1;
    // Looks at the model from inside the event's update, which is the moment whose order matters
    // here. At that point the new gesture must already be in the active list, or at(0) throws.
    e->on_update = [&](LoggingEvent&) { held_seen = model.get_active_gestures().at(0)->get_frames_held(); };
    model.switch_events({}, add({{"E", e}}));
    set("hand", "Right", {{"p1", true}});
    frame();
    // The count is 1 and not 0 because a new gesture gets its first update before the events get
    // theirs.
    EXPECT_EQ(held_seen, 1);
    EXPECT_EQ(model.get_active_gestures().size(), 1u);
}

TEST_F(ModelTest, EventWhoseStateTurnsFalseDuringUpdateLeavesTheActiveSet) {
    add_hand({{"pinch", {{"p1", true}}}});
    auto e = std::make_shared<LoggingEvent>("E", NameSet{"pinch"});
    e->state_follows_gestures = true;
    // The event switches itself off during its own update. The model asks for the state again
    // after the update and takes the event out of the active set on a false answer.
    e->on_update = [](LoggingEvent& self) { self.state = false; };
    model.switch_events({}, add({{"E", e}}));
    set("hand", "Left", {{"p1", true}});
    frame();
    EXPECT_EQ(e->updates, 1);
    EXPECT_THAT(model.get_activate_events(), IsEmpty());
    // Pinch is held throughout these two frames, so no gesture starts or ends and nothing prompts
    // the model to ask E for its state again.
    frame();
    frame();
    EXPECT_EQ(e->updates, 1) << "not updated again until one of its gestures starts or ends";
}

TEST_F(ModelTest, AddedEventHearsOfEveryActiveGestureBeforeItsStateIsRead) {
    add_hand({{"pinch", {{"p1", true}}}, {"fist", {{"p2", true}}}});
    auto holder = std::make_shared<LoggingEvent>("H", NameSet{"pinch", "fist"});
    model.switch_events({}, add({{"H", holder}}));
    set("hand", "Left", {{"p1", true}, {"p2", true}});
    set("hand", "Right", {{"p1", true}});
    frame();
    // The three are pinch and fist on Left and pinch on Right. Right has no value for p2, so fist
    // does not start there.
    ASSERT_EQ(model.get_active_gestures().size(), 3u);
    world().log.clear();
    // L names a gesture that is not active and not even defined. It is still told of all three
    // active ones, so these catch-up calls are not filtered by the event's own gesture names.
    auto late = std::make_shared<LoggingEvent>("L", NameSet{"other"});
    model.switch_events({}, add({{"L", late}}));
    auto calls = log_of({"L."});
    // One set_up, three activated calls and one get_state make five. The check also protects the
    // iterator arithmetic below.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], "L.set_up");
    // The gestures may be announced in either order. All have been through one frame, hence held
    // 1.
    EXPECT_THAT(std::vector<std::string>(calls.begin() + 1, calls.begin() + 4),
                UnorderedElementsAre("L.activated pinch@Left held 1", "L.activated fist@Left held 1",
                                     "L.activated pinch@Right held 1"));
    // The state is read last, so an event whose state depends on active gestures can answer
    // correctly at once, without waiting for the next frame.
    EXPECT_EQ(calls[4], "L.get_state");
}

TEST_F(ModelTest, SwitchingOutTheLastUserDropsGestureAndModule) {
    add_hand({{"pinch", {{"p1", true}}}});
    auto e = std::make_shared<LoggingEvent>("E", NameSet{"pinch"});
    model.switch_events({}, add({{"E", e}}));
    set("hand", "Left", {{"p1", true}});
    frame();
    world().log.clear();
    // E was the one user of pinch, and pinch the one gesture of hand, so taking out the event
    // removes the gesture and then the module as well.
    model.switch_events({"E"}, {});
    // A removed event gets force_deactivate alone. It is not told that pinch is deactivated,
    // although that gesture is still active at this moment.
    EXPECT_THAT(log_of({"E."}), ElementsAre("E.force_deactivate"));
    EXPECT_EQ(model.get_gesture_to_module().count("pinch"), 0u);
    EXPECT_EQ(model.get_gesture_to_events().count("pinch"), 0u);
    EXPECT_THAT(model.get_module_names(), IsEmpty());
    world().log.clear();
    // With no module left, process_frame still updates the active gestures. The tracker behind
    // pinch was reset and has no position, so the requirement fails and the gesture ends.
    frame();
    EXPECT_THAT(log_of({"detect"}), IsEmpty()) << "no module runs";
    EXPECT_THAT(model.get_active_gestures(), IsEmpty()) << "the pruned gesture ended with its reset tracker";
}

TEST_F(ModelTest, EventInBothRemoveAndAddIsReplacedAndSharedGestureStays) {
    add_hand({{"pinch", {{"p1", true}}}});
    auto old_event = std::make_shared<LoggingEvent>("E", NameSet{"pinch"});
    model.switch_events({}, add({{"E", old_event}}));
    set("hand", "Left", {{"p1", true}});
    frame();
    // Keeps the gesture object itself, so the comparison after the switch can tell a gesture that
    // went on from a new one of the same name.
    GesturePtr active = model.get_active_gestures().at(0);
    world().log.clear();
    auto new_event = std::make_shared<LoggingEvent>("E2", NameSet{"pinch"});
    auto replacement = std::make_shared<LoggingEvent>("E", NameSet{"pinch"});
    // The removal comes before the addition, or the name E would be refused as already added.
    // Pinch has a user again by the end of the call, so neither the gesture nor its module is
    // dropped.
    model.switch_events({"E"}, add({{"E", replacement}}));
    // Both events log under the name E: force_deactivate belongs to the old one, the other three
    // entries to its replacement. Pinch has been through one frame so far, hence held 1.
    EXPECT_THAT(log_of({"E."}),
                ElementsAre("E.force_deactivate", "E.set_up", "E.activated pinch@Left held 1", "E.get_state"));
    EXPECT_EQ(model.get_gesture_to_module().count("pinch"), 1u);
    EXPECT_EQ(model.get_events().at("E"), replacement);
    frame();
    EXPECT_EQ(model.get_active_gestures().at(0), active) << "the gesture stays active with its frame count";
    // One frame before the switch and one after it make 2. A gesture created anew would stand at
    // 1.
    EXPECT_EQ(active->get_frames_held(), 2);
    (void)new_event;
}

TEST_F(ModelTest, DuplicateAddRunsSetUpButLeavesTheEventTableUnchanged) {
    add_hand({{"pinch", {{"p1", true}}}});
    auto e = std::make_shared<LoggingEvent>("E", NameSet{"pinch"});
    model.switch_events({}, add({{"E", e}}));
    // The twin logs as T but is added under the name E, so its calls can be told from those of the
    // event already in the table.
    auto twin = std::make_shared<LoggingEvent>("T", NameSet{"pinch"});
    world().log.clear();
    // The duplicate name is noticed after set_up has run, and the exception leaves before the twin
    // hears of gestures or is asked for its state. Whoever catches it has an event that was set up
    // but is not in the model.
    EXPECT_THROW(model.switch_events({}, add({{"E", twin}})), RuntimeError);
    EXPECT_THAT(log_of({"T."}), ElementsAre("T.set_up"));
    EXPECT_EQ(model.get_events().at("E"), e);
}

TEST_F(ModelTest, PrunedActiveGestureEndsSilentlyUnlessALaterEventListens) {
    // Both gestures belong to one module, so fist keeps hand and its trackers alive when pinch
    // goes. That is the difference from the test where the module is dropped too.
    add_hand({{"pinch", {{"p1", true}}}, {"fist", {{"p2", true}}}});
    auto e = std::make_shared<LoggingEvent>("E", NameSet{"pinch"});
    auto keep = std::make_shared<LoggingEvent>("K", NameSet{"fist"});
    model.switch_events({}, add({{"E", e}, {"K", keep}}));
    set("hand", "Left", {{"p1", true}, {"p2", true}});
    frame();
    model.switch_events({"E"}, {});  // pinch pruned; the hand module stays for fist
    EXPECT_EQ(model.get_gesture_to_module().count("pinch"), 0u);
    // Pruning takes the gesture out of the module's work but does not touch the list of active
    // gestures. Nothing ends before the next frame updates them.
    ASSERT_EQ(model.get_active_gestures().size(), 2u) << "still active";
    // L arrives after the pruning, while the old pinch is still active, and so it is there to hear
    // the end of a gesture that it did not start.
    auto later = std::make_shared<LoggingEvent>("L", NameSet{"pinch"});
    model.switch_events({}, add({{"L", later}}));
    world().log.clear();
    frame();  // pinch no longer computed: the gesture ends and L hears of it
    // The first frame brings the count to 1, and the update that finds p1 without a value brings
    // it to 2.
    EXPECT_THAT(log_of({"L.deactivated"}), ElementsAre("L.deactivated pinch@Left held 2"));
    EXPECT_THAT(log_of({"E."}), IsEmpty());
}

TEST_F(ModelTest, NoModuleStillUpdatesEvents) {
    // An event without gestures can be active through its state alone. The frame must not return
    // early just because there is no module to run.
    auto e = std::make_shared<LoggingEvent>("E", NameSet{});
    e->state = true;
    model.switch_events({}, add({{"E", e}}));
    RawData r = frame();
    EXPECT_THAT(r.get_bodyparts(), IsEmpty());
    EXPECT_EQ(e->updates, 1);
}

TEST_F(ModelTest, OneModuleWritesTheCallersImageAndRecord) {
    add_hand({{"pinch", {{"p1", true}}}});
    set("hand", "Left", {{"p1", true}});
    // Makes the fake hand module write 7 into the picture it is given, which reveals whose pixels
    // it received.
    world().draw["hand"] = 7;
    cv::Mat image(2, 2, CV_8UC1, cv::Scalar(0));
    RawData r = model.process_frame(image);
    // A module running alone gets the caller's pixels and not a copy, so its drawing is visible
    // after the call.
    EXPECT_EQ(image.at<unsigned char>(0, 0), 7);
    EXPECT_THAT(r.get_bodyparts(), ElementsAre("Left"));
}

TEST_F(ModelTest, SingleModuleErrorLeavesTheFrameBeforeAnyActivation) {
    add_hand({{"pinch", {{"p1", true}}}});
    auto e = std::make_shared<LoggingEvent>("E", NameSet{"pinch"});
    // An active event is updated in a frame that runs to its end, so 0 updates below shows that
    // the frame was left early.
    e->state = true;
    model.switch_events({}, add({{"E", e}}));
    set("hand", "Left", {{"p1", true}});
    world().throw_in["hand"] = "camera glitch";
    cv::Mat image(2, 2, CV_8UC1);
    // With one module the detector's exception passes through to the caller. With several it is
    // caught and the frame goes on, as a later test shows.
    EXPECT_THROW(model.process_frame(image), RuntimeError);
    EXPECT_EQ(e->updates, 0);
    EXPECT_THAT(model.get_active_gestures(), IsEmpty());
}

// A blank frame (the camera's black image) runs no detector, with one module or several, yet the
// trackers learn that nothing is there: what was held ends as if the hands had left the picture.
TEST_F(ModelTest, BlankFrameRunsNoDetectorAndEndsWhatWasHeld) {
    for (const bool two_modules : {false, true}) {
        SCOPED_TRACE(two_modules ? "two modules" : "one module");
        // SetUp runs once per test and not once per pass, so the second pass needs its own reset
        // and its own model.
        reset_world();
        Model blank_model;
        blank_model.add_module("hand", std::make_shared<FakeModule>("hand"));
        blank_model.add_gesture("hand", "pinch", {{"p1", true}});
        if (two_modules) {
            blank_model.add_module("body", std::make_shared<FakeModule>("body", NameSet{"body"}));
            blank_model.add_gesture("body", "squat", {{"a", true}});
            set("body", "body", {{"a", true}});
        }
        set("hand", "Left", {{"p1", true}});
        // This picture is black as well, yet the first call detects normally. A frame is blank
        // because the caller says so in the second argument, not because of its pixels.
        cv::Mat image(2, 2, CV_8UC1, cv::Scalar(0));
        blank_model.process_frame(image);
        ASSERT_EQ(blank_model.get_active_gestures().size(), two_modules ? 2u : 1u);
        // Takes a copy of the run counts, so the comparison below is with their values from before
        // the blank frame.
        const auto runs = world().detector_runs;

        // The scripted states still say that the primitives hold. Had a detector run, the gestures
        // would have gone on.
        RawData r = blank_model.process_frame(image, true);
        EXPECT_EQ(world().detector_runs, runs) << "a detector ran on a blank frame";
        EXPECT_THAT(r.get_bodyparts(), IsEmpty());
        EXPECT_THAT(blank_model.get_active_gestures(), IsEmpty());
    }
}

TEST_F(ModelTest, SeveralModulesRunOnTheirOwnThreadsInOrderWithPrivateImages) {
    add_hand({{"pinch", {{"p1", true}}}});
    model.add_module("body", std::make_shared<FakeModule>("body", NameSet{"body"}));
    model.add_gesture("body", "squat", {{"a", true}});
    set("hand", "Left", {{"p1", true}});
    set("body", "body", {{"a", true}});
    world().draw["hand"] = 9;
    cv::Mat image(2, 2, CV_8UC1, cv::Scalar(0));
    RawData r = model.process_frame(image);
    // Left comes from hand, which was added first, and body from the second module. The record
    // follows the order of the modules even though they run on threads of their own.
    EXPECT_THAT(r.get_bodyparts(), ElementsAre("Left", "body")) << "merged in module order";
    // The value 9 went into hand's copy. Both modules read the picture here, so neither may see
    // the other's drawing.
    EXPECT_EQ(image.at<unsigned char>(0, 0), 0) << "modules draw into private copies";
    EXPECT_THAT(log_of({"detect"}), ElementsAre("detect hand", "detect body"));
    EXPECT_EQ(model.get_active_gestures().size(), 2u);
}

// A module that does not read the picture (as the speech module) needs no copy of it: the one module
// that reads it is handed the frame itself, as when it runs alone.
TEST_F(ModelTest, TheOnlyModuleThatReadsThePictureBesideAnotherIsHandedTheFrameItself) {
    add_hand({{"pinch", {{"p1", true}}}});
    model.add_module("speech", std::make_shared<FakeModule>("speech", NameSet{"speech"}));
    model.add_gesture("speech", "phrase", {{"a", true}});
    set("hand", "Left", {{"p1", true}});
    set("speech", "speech", {{"a", true}});
    // Marks speech as a module that does not read the picture, which leaves hand as the one
    // reader.
    world().blind.insert("speech");
    world().draw["hand"] = 9;
    cv::Mat image(2, 2, CV_8UC1, cv::Scalar(0));
    RawData r = model.process_frame(image);
    // The 9 arrives in the caller's image, unlike in the test before, because no second reader
    // could be disturbed by it.
    EXPECT_EQ(image.at<unsigned char>(0, 0), 9) << "the reading module drew into a copy";
    EXPECT_THAT(r.get_bodyparts(), ElementsAre("Left", "speech"));
    EXPECT_THAT(log_of({"detect"}), ElementsAre("detect hand", "detect speech"));
    EXPECT_EQ(model.get_active_gestures().size(), 2u);
}

// Before each frame every detector is told whether another module that reads the picture works on it at
// the same time: for one beside the others, any other reader; for one in its turn, a reader beside.
TEST_F(ModelTest, EachDetectorIsToldWhetherAnotherReaderWorksBesideIt) {
    struct Case {
        const char* name;
        std::vector<std::string> modules;  // in order; "hand" runs beside when `hand_beside`
        bool hand_beside;
        std::set<std::string> blind;
        std::map<std::string, bool> told;  // module -> what it is told on every frame
    };
    // Take the case with speech: hand runs beside it but speech does not read the picture, so hand
    // is told false, while speech works beside a reader and is told true. In the last case nothing
    // runs beside, so both are told false.
    const std::vector<Case> cases{
        {"alone", {"hand"}, true, {}, {{"hand", false}}},
        {"beside a reader", {"hand", "face"}, true, {}, {{"hand", true}, {"face", true}}},
        {"beside two readers", {"hand", "face", "eye"}, true, {}, {{"hand", true}, {"face", true}, {"eye", true}}},
        {"beside a module that does not read",
         {"hand", "speech"},
         true,
         {"speech"},
         {{"hand", false}, {"speech", true}}},
        {"two readers in turn", {"hand", "face"}, false, {}, {{"hand", false}, {"face", false}}},
        {"a blind one beside a reader", {"speech", "face"}, false, {"speech"}, {{"speech", false}, {"face", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_world();
        Model m;
        for (const std::string& name : c.modules) {
            m.add_module(name, std::make_shared<FakeModule>(name, NameSet{name}));
            // A module without a gesture is inactive and runs no detector, so each one gets a
            // gesture of its own.
            m.add_gesture(name, name + " gesture", {{"a", true}});
        }
        if (c.hand_beside) world().beside.insert("hand");
        world().blind = c.blind;
        cv::Mat image(2, 2, CV_8UC1, cv::Scalar(0));
        for (int frame = 0; frame < 3; ++frame) m.process_frame(image);
        for (const auto& [name, told] : c.told) {
            // The comparison covers the length too: three frames must leave three answers, so
            // telling a detector twice or skipping a frame also fails.
            EXPECT_EQ(world().readers_beside[name], std::vector<bool>(3, told)) << name;
        }
    }
}

// Of several modules that read the picture, one that leaves it as it is is handed the frame itself, beside
// the others or in its turn; one that may draw into it has a copy of its own.
TEST_F(ModelTest, AModuleThatLeavesThePictureAsItIsIsHandedTheFrameItself) {
    struct Case {
        const char* name;
        bool face_leaves, hand_leaves, hand_beside;
    };
    // The flags stand for face leaves the picture, hand leaves it, and hand runs beside. Both
    // modules read the picture in all five cases, so one that draws needs a copy whether or not
    // they overlap in time.
    for (const Case c :
         {Case{"both leave it, in turn", true, true, false}, Case{"both leave it, one beside", true, true, true},
          Case{"the drawing one beside", true, false, true}, Case{"the drawing one in turn", false, true, false},
          Case{"neither leaves it", false, false, false}}) {
        SCOPED_TRACE(c.name);
        reset_world();
        Model two;
        two.add_module("hand", std::make_shared<FakeModule>("hand"));
        two.add_gesture("hand", "pinch", {{"p1", true}});
        two.add_module("face", std::make_shared<FakeModule>("face", NameSet{"face"}));
        two.add_gesture("face", "smile", {{"a", true}});
        if (c.face_leaves) world().leaves_image.insert("face");
        if (c.hand_leaves) {
            world().leaves_image.insert("hand");
        } else {
            // A module that does not promise to leave the picture alone really draws here, so
            // sharing the frame by mistake would show as a 5 or a 6 in it.
            world().draw["hand"] = 5;
        }
        if (!c.face_leaves) world().draw["face"] = 6;
        if (c.hand_beside) world().beside.insert("hand");
        set("hand", "Left", {{"p1", true}});
        set("face", "face", {{"a", true}});
        cv::Mat image(2, 2, CV_8UC1, cv::Scalar(0));
        const RawData r = two.process_frame(image);
        EXPECT_THAT(r.get_bodyparts(), ElementsAre("Left", "face"));
        // Two cv::Mat headers over the same pixels have the same data address, while a copy has
        // its own. Equality therefore means that the module was handed the frame itself.
        EXPECT_EQ(world().pixels["hand"] == image.data, c.hand_leaves);
        EXPECT_EQ(world().pixels["face"] == image.data, c.face_leaves);
        EXPECT_EQ(image.at<unsigned char>(0, 0), 0) << "a module drew into the frame";
    }
}

// A module that runs beside the others (the hand beside the face modules) reads the faces posted by the
// modules before it of its own frame, and those of the modules after it of the frame before, as it did
// running in its turn; what each found is merged in the modules' order.
TEST_F(ModelTest, AModuleRunningBesideTheOthersReadsTheirFacesAsInItsTurn) {
    struct Case {
        const char* name;
        bool reader_first;
    };
    for (const Case c : {Case{"after the face module", false}, Case{"before the face module", true}}) {
        SCOPED_TRACE(c.name);
        reset_world();
        Model beside_model;
        // Lets the face module be added either before or after hand. The order of adding is the
        // order of the modules, and it decides which frame's faces hand may read.
        const auto add_face = [&] {
            beside_model.add_module("face", std::make_shared<FakeModule>("face", NameSet{"face"}));
            beside_model.add_gesture("face", "smile", {{"a", true}});
        };
        if (!c.reader_first) add_face();
        beside_model.add_module("hand", std::make_shared<FakeModule>("hand"));
        beside_model.add_gesture("hand", "pinch", {{"p1", true}});
        if (c.reader_first) add_face();
        world().beside.insert("hand");
        world().faces_read["hand"];
        set("hand", "Left", {{"p1", true}});
        set("face", "face", {{"a", true}});
        std::vector<double> posted;
        // The posted x runs 0.01, 0.02 and so on up to 0.20, so the value that hand reads tells
        // which frame it comes from.
        for (int f = 0; f < 20; ++f) {
            const double x = 0.01 * (f + 1);
            world().posts["face"] = FaceBox{x, 0.0, x + 0.5, 0.5};
            posted.push_back(x);
            cv::Mat image(2, 2, CV_8UC1, cv::Scalar(0));
            RawData r = beside_model.process_frame(image);
            if (c.reader_first) {
                EXPECT_THAT(r.get_bodyparts(), ElementsAre("Left", "face")) << "merged in module order";
            } else {
                EXPECT_THAT(r.get_bodyparts(), ElementsAre("face", "Left")) << "merged in module order";
            }
        }
        const auto& read = world().faces_read["hand"];
        // One reading per frame, otherwise the indices of the two lists would not match below.
        ASSERT_EQ(read.size(), posted.size());
        for (std::size_t f = 0; f < read.size(); ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            // The first frame has no predecessor. Leaving the pass here also keeps the unsigned f
            // - 1 below from wrapping round at 0.
            if (c.reader_first && f == 0) {
                EXPECT_THAT(read[f], IsEmpty()) << "no face posted before the first frame";
                continue;
            }
            ASSERT_EQ(read[f].size(), 1u);
            // For f = 5 the box posted in that frame has x 0.06. A hand module placed after face
            // reads 0.06, one placed before it reads 0.05 from the frame before.
            EXPECT_DOUBLE_EQ(read[f][0].x0, posted[c.reader_first ? f - 1 : f]);
        }
        EXPECT_EQ(beside_model.get_active_gestures().size(), 2u);
    }
}

// A module before the one beside that fails before it posts still ends its turn: the frame goes on.
TEST_F(ModelTest, AModuleThatFailsBeforePostingDoesNotHoldUpTheOneBesideIt) {
    model.add_module("face", std::make_shared<FakeModule>("face", NameSet{"face"}));
    model.add_gesture("face", "smile", {{"a", true}});
    add_hand({{"pinch", {{"p1", true}}}});
    world().beside.insert("hand");
    world().faces_read["hand"];
    // The error comes before the face module posts a box. If its turn ended with the post alone,
    // hand would wait for it without end.
    world().throw_in["face"] = "face failed";
    set("hand", "Left", {{"p1", true}});
    // The error is printed while the frame runs, so the capture has to begin before the call.
    testing::internal::CaptureStderr();
    RawData r = frame();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("face failed"));
    // No states were set for face, so its record has nothing to contribute to the merge.
    EXPECT_THAT(r.get_bodyparts(), ElementsAre("Left"));
    // Hand did look for faces once and found none, so it was let go on after the failure.
    ASSERT_EQ(world().faces_read["hand"].size(), 1u);
    EXPECT_THAT(world().faces_read["hand"][0], IsEmpty());
}

TEST_F(ModelTest, ExceptionInAModuleThreadIsContainedAndTheFrameGoesOn) {
    add_hand({{"pinch", {{"p1", true}}}});
    model.add_module("body", std::make_shared<FakeModule>("body", NameSet{"body"}));
    model.add_gesture("body", "squat", {{"a", true}});
    set("hand", "Left", {{"p1", true}});
    set("body", "body", {{"a", true}});
    world().throw_in["hand"] = "detector failed";
    // E depends on the module that works, so its update shows that the other module's failure does
    // not stop activation and events.
    auto e = std::make_shared<LoggingEvent>("E", NameSet{"squat"});
    e->state_follows_gestures = true;
    model.switch_events({}, add({{"E", e}}));
    testing::internal::CaptureStderr();
    RawData r = frame();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Thread Model: hand"));
    EXPECT_THAT(err, HasSubstr("detector failed"));
    EXPECT_THAT(r.get_bodyparts(), ElementsAre("Left", "body")) << "what the detector wrote before failing is merged";
    // Left is in the record with p1 true, yet pinch does not start: the error left the module
    // before it could make gestures.
    ASSERT_EQ(model.get_active_gestures().size(), 1u) << "the failing module adds no gesture";
    EXPECT_EQ(model.get_active_gestures()[0]->get_name(), "squat");
    EXPECT_EQ(e->updates, 1);
}

TEST_F(ModelTest, TwoModulesReportingOneBodyPartFailBeforeActivation) {
    add_hand({{"pinch", {{"p1", true}}}});
    // The second module has another name but reports under the same body part, Left.
    add_hand({{"fist", {{"p2", true}}}}, "hand2");
    set("hand", "Left", {{"p1", true}});
    set("hand2", "Left", {{"p2", true}});
    cv::Mat image(2, 2, CV_8UC1);
    // Records that share a body part cannot be merged. This error reaches the caller, unlike an
    // exception inside one module's detector, and it comes before any gesture is activated.
    EXPECT_THROW(model.process_frame(image), RuntimeError);
    EXPECT_THAT(model.get_active_gestures(), IsEmpty());
}

}  // namespace
}  // namespace gestrel::test
