// Frame record, position trackers, gesture factories, gestures and tracking modules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/gesture.hpp"
#include "core/gesture_factory.hpp"
#include "core/module.hpp"
#include "core/parts_error.hpp"
#include "core/position_tracker.hpp"
#include "core/raw_data.hpp"
#include "fakes.hpp"

namespace gestrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// ---- RawData ----

TEST(RawData, NewRecordAndAbsentLookupsReadNoValue) {
    RawData r;
    EXPECT_TRUE(r.get_bodyparts().empty());
    // An unknown body part gives a null pointer and not an empty map, so callers must test it
    // before use.
    EXPECT_EQ(r.get_data("Left"), nullptr);
    EXPECT_FALSE(r.get_landmark("Left", "wrist"));
    r.add_landmark("Left", "wrist", Coordinates(1, 2));
    // The body part exists by now but the name does not. The lookup reads no value here too, just
    // as it does for a part that is missing altogether.
    EXPECT_FALSE(r.get_landmark("Left", "thumb_tip"));
}

TEST(RawData, SecondValueReplacesFirstAndNoCoordinatesIsListedButReadsNoValue) {
    RawData r;
    r.add_landmark("Left", "wrist", Coordinates(1, 2));
    // Replaces the value as a whole: two numbers become three, and nothing of the old pair is
    // kept.
    r.add_landmark("Left", "wrist", Coordinates(3, 4, 5));
    // Stores a name without a place. Such an entry is present in the map but has no coordinates to
    // read.
    r.add_landmark("speech", "open the door", std::nullopt);
    auto left = r.get_data("Left");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->size(), 1u);
    EXPECT_EQ(*r.get_landmark("Left", "wrist"), Coordinates(3, 4, 5));
    auto speech = r.get_data("speech");
    ASSERT_NE(speech, nullptr);
    EXPECT_TRUE(speech->contains("open the door"));
    // The lookup alone cannot tell a name without coordinates from an absent one. That takes
    // contains on the map, as above.
    EXPECT_FALSE(r.get_landmark("speech", "open the door"));
    EXPECT_THAT(r.get_bodyparts(), ElementsAre("Left", "speech"));
}

TEST(RawData, CombineTakesOverDisjointPartsInOrderAndRefusesSharedOnesUnchanged) {
    RawData a, b, empty;
    a.add_landmark("Left", "wrist", Coordinates(1, 1));
    b.add_landmark("body", "nose", Coordinates(2, 2));
    b.add_landmark("head", "chin", Coordinates(3, 3));
    // Combining with an empty record is allowed and changes nothing.
    a.combine(empty);
    EXPECT_THAT(a.get_bodyparts(), ElementsAre("Left"));
    a.combine(b);
    EXPECT_THAT(a.get_bodyparts(), ElementsAre("Left", "body", "head"));
    EXPECT_EQ(*a.get_landmark("head", "chin"), Coordinates(3, 3));
    // Compares the two pointers and not the contents: both records now refer to one map, so no
    // landmarks were copied.
    EXPECT_EQ(a.get_data("body"), b.get_data("body"));  // the map itself, taken over whole

    // Right is free in a while head is taken. Right comes first, so a combine that took parts over
    // one by one would have added it before meeting the clash.
    RawData c;
    c.add_landmark("Right", "wrist", Coordinates(0, 0));
    c.add_landmark("head", "nose", Coordinates(0, 0));
    // The second pass combines a with itself, where all the parts are shared, and that is refused
    // in the same way.
    for (RawData* other : {&c, &a}) {
        try {
            a.combine(*other);
            FAIL() << "combine of shared body parts did not throw";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Attempt to combine two RawData instances that contain the same body parts");
        }
    }
    // Right is not in the list, so the clash was found before anything was taken over.
    EXPECT_THAT(a.get_bodyparts(), ElementsAre("Left", "body", "head"));
    EXPECT_THAT(c.get_bodyparts(), ElementsAre("Right", "head"));
}

TEST(RawData, CoordinatesTakeTwoOrThreeNumbers) {
    EXPECT_EQ(Coordinates({1.0, 2.0}).size(), 2u);
    EXPECT_EQ(Coordinates({1.0, 2.0, 3.0}).z(), 3.0);
    // Both sides of the permitted range are tried: one number is too few and four are too many.
    EXPECT_THROW(Coordinates({1.0}), ValueError);
    EXPECT_THROW(Coordinates({1.0, 2.0, 3.0, 4.0}), ValueError);
}

// ---- PositionTracker ----

RawData frame(const std::map<std::string, bool>& states, const std::string& part = "Left") {
    RawData r;
    // The state is carried in the x coordinate, 1 for true and 0 for false. A name left out of the
    // map gets no landmark and so reads no value, which is different from false.
    for (const auto& [name, state] : states) r.add_landmark(part, name, Coordinates(state ? 1 : 0, 0));
    return r;
}

TEST(PositionTracker, ChangeRuleOverASequenceOfFrames) {
    reset_world();
    PositionTracker tracker("Left", position_class<FakePosition>());
    EXPECT_EQ(tracker.get_current_position(), nullptr);
    // Without a position there is nothing that could change, so the reset reports no names.
    EXPECT_TRUE(tracker.reset().empty());

    NameSet ab{"a", "b"};
    NameSet a_only{"a"};
    struct Step {
        const char* what;
        RawData record;
        // Only a pointer to the set of used names is kept, so ab and a_only have to live as long
        // as the steps do.
        const NameSet* used;
        NameSet expected;
    };
    std::vector<Step> steps;
    // With no earlier position, all the covered names count as changed, even b, which has no value
    // to read.
    steps.push_back({"first update: every covered name, b reads no value", frame({{"a", true}}), &ab, {"a", "b"}});
    steps.push_back({"same states", frame({{"a", true}}), &ab, {}});
    steps.push_back({"a true to false", frame({{"a", false}}), &ab, {"a"}});
    // Only b changed: a was false in the step before and is false again.
    steps.push_back({"b no value to true", frame({{"a", false}, {"b", true}}), &ab, {"b"}});
    // The record has no Left at all. Both names had a value and lose it, so both are reported
    // once, and the next step reports nothing more.
    steps.push_back({"body part leaves: every computed one", RawData(), &ab, {"a", "b"}});
    steps.push_back({"still absent: nothing", RawData(), &ab, {}});
    steps.push_back({"comes back", frame({{"a", true}, {"b", true}}), &ab, {"a", "b"}});
    // The new position covers a alone and the old one covered b too. Dropping out of the covered
    // names is a change even though the landmark itself stayed the same, and so is coming back in
    // the next step.
    steps.push_back({"used set shrinks: b covered by one only", frame({{"a", true}, {"b", true}}), &a_only, {"b"}});
    steps.push_back({"used set grows again", frame({{"a", true}, {"b", true}}), &ab, {"b"}});
    // The tracker looks for Left and finds Right, so for it the body part has gone and both names
    // lose their value.
    steps.push_back({"another body part's landmarks are not ours", frame({{"a", false}}, "Right"), &ab, {"a", "b"}});
    // One tracker goes through all the steps, and what counts as a change depends on the step
    // before, so their order matters.
    for (auto& step : steps) {
        EXPECT_EQ(tracker.update(step.record, step.used), step.expected) << step.what;
    }
    // Even with the body part absent the tracker holds a position covering both names, and the
    // reset reports these as changed.
    EXPECT_EQ(tracker.reset(), (NameSet{"a", "b"}));
    EXPECT_EQ(tracker.get_current_position(), nullptr);
    EXPECT_TRUE(tracker.reset().empty());
    // After a reset the next update counts as a first one again, so it reports all that it covers,
    // which without a used set means all primitives.
    EXPECT_EQ(tracker.update(frame({{"a", true}}), nullptr), world().all_primitives) << "no used set: every primitive";
    EXPECT_EQ(tracker.get_name(), "Left");
}

TEST(PositionTracker, FailingPositionClassKeepsThePreviousPosition) {
    bool fail = false;
    // The builder holds fail by reference, so setting the flag further down changes what the same
    // tracker does.
    PositionTracker tracker("Left",
                            [&](const LandmarkMapPtr& raw, const NameSet* used, const Position*) -> PositionPtr {
                                if (fail) throw ValueError("bad landmarks");
                                return std::make_shared<FakePosition>(raw, used);
                            });
    tracker.update(frame({{"a", true}}));
    PositionPtr before = tracker.get_current_position();
    fail = true;
    EXPECT_THROW(tracker.update(frame({{"a", false}})), ValueError);
    // The same object is still current: the new position is built before the old one is given up,
    // so an exception in between loses nothing.
    EXPECT_EQ(tracker.get_current_position(), before);
}

TEST(PositionTracker, EachPositionIsBuiltWithTheOneOfTheFrameBefore) {
    // Collects the address of the earlier position that the tracker hands over at each update.
    // These are compared and not read through.
    std::vector<const Position*> handed;
    PositionTracker tracker("Left", [&](const LandmarkMapPtr& raw, const NameSet* used, const Position* before) {
        handed.push_back(before);
        return std::make_shared<FakePosition>(raw, used);
    });
    tracker.update(frame({{"a", true}}));
    const Position* first = tracker.get_current_position().get();
    tracker.update(RawData{});  // the body part not detected: still a position, without landmarks
    const Position* missing = tracker.get_current_position().get();
    tracker.update(frame({{"a", true}}));
    tracker.reset();
    tracker.update(frame({{"a", true}}));
    // The four updates receive nothing, the first position, the position of the empty frame, and
    // nothing again because of the reset. A missing body part therefore does not break the chain,
    // but a reset does.
    EXPECT_EQ(handed, (std::vector<const Position*>{nullptr, first, missing, nullptr}));
}

// ---- Primitive, GestureFactory, Gesture ----

TEST(Primitive, EqualByNameAndState) {
    PrimitiveSet s{{"a", true}, {"a", true}, {"a", false}, {"b", true}};
    // The repeated pair collapses, while a true and a false stay apart, so a requirement can name
    // both states of one primitive.
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ((Primitive{"a", true}), (Primitive{"a", true}));
    EXPECT_NE((Primitive{"a", true}), (Primitive{"a", false}));
}

TEST(GestureFactory, ThreeValuedRequirementCheck) {
    // This position reads a as true, b as false and has no value for c, which gives the cases
    // below all three kinds of answer.
    auto position = std::make_shared<FakePosition>(frame({{"a", true}, {"b", false}}).get_data("Left"), nullptr);
    struct Case {
        const char* what;
        PrimitiveSet requirements;
        bool holds;
    };
    // Having no value is not the same as false: c is missing, so it fails whichever state is
    // required. Requiring both states of a also fails, since a is true and cannot be false as
    // well.
    std::vector<Case> cases{
        {"all hold", {{"a", true}, {"b", false}}, true},
        {"one differs", {{"a", false}}, false},
        {"no value fails a false requirement", {{"c", false}}, false},
        {"no value fails a true requirement", {{"c", true}}, false},
        {"empty set holds", {}, true},
        {"both states of one primitive never hold", {{"a", true}, {"a", false}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GestureFactory::check(c.requirements, position), c.holds) << c.what;
        // Without a position the check fails for all the sets, including the empty one that holds
        // for any position.
        EXPECT_FALSE(GestureFactory::check(c.requirements, nullptr)) << c.what << " (no position)";
    }
}

TEST(GestureFactory, NewGestureOnEveryCallThatHoldsNoneWithoutPosition) {
    auto tracker = std::make_shared<PositionTracker>("Right", position_class<FakePosition>());
    GestureFactory factory("pinch", gesture_class<Gesture>(), {{"a", true}});
    EXPECT_EQ(factory.update(tracker), nullptr) << "tracker never updated";
    tracker->update(frame({{"a", true}}, "Right"));
    GesturePtr g1 = factory.update(tracker);
    // The factory does not remember that it has just made a gesture. Asking it again while the
    // requirements still hold gives a second one, so its caller must decide when to ask.
    GesturePtr g2 = factory.update(tracker);
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    EXPECT_NE(g1, g2);
    EXPECT_EQ(g1->get_name(), "pinch");
    // The body part comes from the tracker passed to update, so one factory can serve several
    // trackers.
    EXPECT_EQ(g1->get_bodypart_name(), "Right");
    tracker->reset();
    EXPECT_EQ(factory.update(tracker), nullptr) << "reset tracker";
}

TEST(Gesture, BoundedQueueKeepsTheNewestPositions) {
    auto tracker = std::make_shared<PositionTracker>("Left", position_class<FakePosition>());
    GestureFactory factory("g", gesture_class<Gesture>(), {});
    tracker->update(frame({{"a", true}}));
    // The condition accepts any position, and the last argument bounds the queue at three.
    Gesture gesture(
        "g", [](const PositionPtr& p) { return p != nullptr; }, tracker, 3);
    EXPECT_EQ(gesture.get_frames_held(), 0);
    EXPECT_EQ(gesture.get_frames_stored(), 0);
    // The tracker already has a position, but a new gesture does not record it. The queue starts
    // to fill with the first update.
    EXPECT_TRUE(gesture.get_last_n_positions(1).empty());
    EXPECT_GE(gesture.get_time_held(), 0.0);
    // Asking for the last position of an empty queue is an error, while asking for the last n
    // gives an empty list.
    EXPECT_THROW(gesture.get_last_position(), ValueError);

    std::vector<PositionPtr> p;
    for (int i = 0; i < 5; ++i) {
        tracker->update(frame({{"a", i % 2 == 0}}));
        // Keeps all five positions, so the test can say exactly which ones the gesture still has.
        p.push_back(tracker->get_current_position());
        EXPECT_TRUE(gesture.update());
        EXPECT_EQ(gesture.get_last_position(), p.back());
    }
    EXPECT_EQ(gesture.get_frames_held(), 5);
    // All five updates are counted, but p[0] and p[1] were pushed out by the bound of three.
    EXPECT_EQ(gesture.get_frames_stored(), 3);
    EXPECT_THAT(gesture.get_last_n_positions(2), ElementsAre(p[3], p[4]));
    // A request beyond what is stored gives what there is, oldest first.
    EXPECT_THAT(gesture.get_last_n_positions(10), ElementsAre(p[2], p[3], p[4]));
    EXPECT_TRUE(gesture.get_last_n_positions(0).empty());
}

TEST(Gesture, TimeHeldCountsTheProgramsClock) {
    // A replay sets the recording's time: how long a gesture is held follows it, not the wall clock.
    double now = 100.0;
    // The clock reads now through a reference, so assigning to the variable moves the program's
    // time.
    set_clock([&now] { return now; });
    auto tracker = std::make_shared<PositionTracker>("Left", position_class<FakePosition>());
    tracker->update(frame({{"a", true}}));
    Gesture gesture(
        "g", [](const PositionPtr& p) { return p != nullptr; }, tracker, 3);
    EXPECT_DOUBLE_EQ(gesture.get_time_held(), 0.0);
    now = 102.5;
    // The gesture was made at 100.0 and the clock stands at 102.5, which gives 2.5.
    EXPECT_DOUBLE_EQ(gesture.get_time_held(), 2.5);
    // An empty function puts the normal clock back. It must happen before the test ends, because
    // the clock set above refers to a local variable.
    set_clock({});
    const double steady = clock_seconds();
    EXPECT_NE(steady, 102.5);
    EXPECT_LE(steady, clock_seconds()) << "the restored steady clock never goes back";
}

TEST(Gesture, UnboundedQueueAndFailingUpdateIsStillRecorded) {
    auto tracker = std::make_shared<PositionTracker>("Left", position_class<FakePosition>());
    GestureFactory factory("g", gesture_class<Gesture>(), {{"a", true}});
    tracker->update(frame({{"a", true}}));
    GesturePtr gesture = factory.update(tracker);
    ASSERT_NE(gesture, nullptr);
    // The tracker is not updated between these calls, so one position is recorded four times: the
    // queue follows the updates, not the distinct positions.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(gesture->update());
    EXPECT_EQ(gesture->get_frames_stored(), 4);
    tracker->update(frame({{"a", false}}));
    // The position is recorded and counted before the result is returned, so the frame that ends a
    // gesture is part of it and the count becomes 5.
    EXPECT_FALSE(gesture->update());
    EXPECT_EQ(gesture->get_frames_held(), 5);
    EXPECT_EQ(gesture->get_last_position(), tracker->get_current_position());
    tracker->reset();
    EXPECT_FALSE(gesture->update()) << "no current position after reset";
    // A null position is recorded as well. The queue is not empty, so this returns null and does
    // not throw, and callers have to expect that.
    EXPECT_EQ(gesture->get_last_position(), nullptr);
}

TEST(Gesture, QueueBoundBelowOneIsRefused) {
    auto tracker = std::make_shared<PositionTracker>("Left", position_class<FakePosition>());
    for (int bound : {0, -3}) {
        // The constructor and the separate check refuse the same bounds, so a bad value can also
        // be found before a gesture is made.
        EXPECT_THROW(Gesture(
                         "g", [](const PositionPtr&) { return true; }, tracker, bound),
                     ValueError)
            << bound;
        EXPECT_THROW(Gesture::check_queue_size(bound), ValueError) << bound;
    }
    // The smallest bound allowed is 1, and an accepted bound is handed back as it is.
    EXPECT_EQ(Gesture::check_queue_size(1), 1);
}

// ---- Module ----

TEST(Module, InactiveModuleRunsNoDetector) {
    reset_world();
    FakeModule module("m_inactive");
    RawData record;
    cv::Mat image;
    EXPECT_TRUE(module.update_and_get_activated_gestures(record, image).empty());
    // Indexing a map creates a missing entry with 0, so this also holds when the detector has left
    // no trace at all.
    EXPECT_EQ(world().detector_runs["m_inactive"], 0);
    EXPECT_TRUE(module.get_currently_used_primitives().empty());
    EXPECT_FALSE(module.is_active());
}

TEST(Module, PrimitiveIndexFollowsAddedAndRemovedGestures) {
    reset_world();
    FakeModule module("m_index");
    world().states["m_index"]["Left"] = {{"p1", true}, {"p2", false}};
    module.add_gesture("G1", {{"p1", true}, {"p2", false}});
    module.add_gesture("G2", {{"p1", true}});
    // A reference to the index inside the module. It lists, under the name of a primitive, the
    // factories whose requirements mention it.
    const auto& index = module._primitive_index();
    ASSERT_EQ(index.size(), 2u);
    // Both gestures need p1 and G1 alone needs p2, so a change of p2 concerns one factory.
    EXPECT_EQ(index.at("p1").size(), 2u);
    EXPECT_EQ(index.at("p2").size(), 1u);
    EXPECT_EQ(index.at("p2")[0]->get_name(), "G1");
    EXPECT_EQ(module.get_currently_used_primitives(), (NameSet{"p1", "p2"}));

    RawData record;
    cv::Mat image;
    EXPECT_EQ(module.update_and_get_activated_gestures(record, image).size(), 2u);
    // The trackers need a frame behind them before there is a position whose reset can be
    // observed.
    auto& left = module.get_position_trackers().at("Left");
    ASSERT_NE(left->get_current_position(), nullptr);

    module.remove_gesture("G1");
    // G2 still needs p1, while p2 lost its last user together with G1.
    EXPECT_EQ(module.get_currently_used_primitives(), (NameSet{"p1"}));
    EXPECT_NE(left->get_current_position(), nullptr) << "no tracker reset while gestures remain";
    EXPECT_TRUE(module.is_active());
    EXPECT_THROW(module.remove_gesture("G1"), KeyError);
    // The last gesture goes, so the module becomes inactive. Resetting the trackers keeps old
    // positions from serving as the previous frame if gestures are added again.
    module.remove_gesture("G2");
    EXPECT_TRUE(module.get_currently_used_primitives().empty());
    EXPECT_EQ(left->get_current_position(), nullptr) << "last gesture gone: trackers reset";
    EXPECT_FALSE(module.is_active());
}

TEST(Module, OnlyFactoriesOfChangedPrimitivesAreAsked) {
    reset_world();
    FakeModule module("m_changed");
    world().states["m_changed"]["Left"] = {{"p1", true}, {"p2", true}};
    module.add_gesture("G1", {{"p1", true}});
    // The detector writes into the record, so each frame gets a new one.
    RawData r1;
    cv::Mat image;
    EXPECT_EQ(module.update_and_get_activated_gestures(r1, image).size(), 1u);
    RawData r2;
    EXPECT_TRUE(module.update_and_get_activated_gestures(r2, image).empty()) << "nothing changed, G1 still holds";
    // A gesture added while its primitive already holds and is already in use is created only after it changes.
    module.add_gesture("G2", {{"p1", true}});
    RawData r3;
    // p1 was true and in use before G2 came, so it does not count as changed and the factory of G2
    // is not asked, although its requirement holds.
    EXPECT_TRUE(module.update_and_get_activated_gestures(r3, image).empty());
    // A newly used primitive counts as changed once the tracker computes it.
    module.add_gesture("G3", {{"p2", true}});
    RawData r4;
    auto made = module.update_and_get_activated_gestures(r4, image);
    // In this frame p2 alone counts as changed. G3 is made, while G2 is still waiting for p1 to
    // change.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->get_name(), "G3");
    // A change of a primitive nobody uses wakes nothing.
    world().states["m_changed"]["Left"]["c"] = true;
    // Nobody uses c, so the tracker does not compute it and its change goes unseen.
    RawData r5;
    EXPECT_TRUE(module.update_and_get_activated_gestures(r5, image).empty());
}

// A gesture made on the first frame its primitives are watched, while the body part was already in view,
// was held before: the module marks it. One made as the body part comes into view, or by a change of a
// watched primitive, is not.
TEST(Module, AGestureAlreadyHeldWhenItsPrimitivesBeginToBeWatchedIsMarked) {
    reset_world();
    FakeModule module("m_marks");
    cv::Mat image;
    // Runs one frame and describes the gestures made in it, such as "G2:Left before", with the
    // last word present if the module marked the gesture as held earlier.
    const auto made_now = [&] {
        RawData record;
        std::vector<std::string> out;
        for (const GesturePtr& g : module.update_and_get_activated_gestures(record, image)) {
            out.push_back(g->get_name() + ":" + g->get_bodypart_name() + (g->began_before_watched() ? " before" : ""));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    world().states["m_marks"]["Left"] = {{"p1", true}, {"p2", true}};
    module.add_gesture("G1", {{"p1", true}});
    EXPECT_THAT(made_now(), ElementsAre("G1:Left")) << "no frame before";
    module.add_gesture("G2", {{"p2", true}});
    // Left was tracked in the frame before but p2 was not among its watched primitives, so nobody
    // saw when p2 began to hold.
    EXPECT_THAT(made_now(), ElementsAre("G2:Left before"));
    world().states["m_marks"]["Right"] = {{"p2", true}};
    // G2 on Left is not made again, since p2 did not change there.
    EXPECT_THAT(made_now(), ElementsAre("G2:Right")) << "the hand comes into view holding it";
    world().states["m_marks"]["Left"]["p2"] = false;
    EXPECT_THAT(made_now(), ElementsAre());
    world().states["m_marks"]["Left"]["p2"] = true;
    // The change from false to true was watched this time, so the start of the gesture is known
    // and it is not marked.
    EXPECT_THAT(made_now(), ElementsAre("G2:Left")) << "made again by a change";
}

TEST(Module, GestureOnBothHandsIsMadeOncePerTracker) {
    reset_world();
    FakeModule module("m_hands");
    module.add_gesture("pinch", {{"p1", true}});
    world().states["m_hands"]["Left"] = {{"p1", true}};
    world().states["m_hands"]["Right"] = {{"p1", true}};
    RawData record;
    cv::Mat image;
    auto made = module.update_and_get_activated_gestures(record, image);
    // One definition gives two gestures, because the factory is asked once for each tracker whose
    // primitives changed.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_THAT((std::vector<std::string>{made[0]->get_bodypart_name(), made[1]->get_bodypart_name()}),
                UnorderedElementsAre("Left", "Right"));
    EXPECT_THAT(record.get_bodyparts(), UnorderedElementsAre("Left", "Right")) << "the detector filled the record";
}

TEST(Module, EmptyRequirementGestureActivatesButIsNeverMade) {
    reset_world();
    FakeModule module("m_empty");
    module.add_gesture("always", {});
    // Being active depends on having a gesture, not on having a primitive to watch.
    EXPECT_TRUE(module.is_active());
    RawData record;
    cv::Mat image;
    // The empty set would hold for any position, but factories are reached through the primitives
    // that changed, and this one is listed under none.
    EXPECT_TRUE(module.update_and_get_activated_gestures(record, image).empty());
    EXPECT_EQ(world().detector_runs["m_empty"], 1);
}

TEST(ModuleClass, PreInitialisationRunsOncePerClassAndRetriesAfterFailure) {
    int runs = 0;
    bool fail = true;
    // Builds separate classes that share one counter and one failure switch, so the runs of both
    // add up in runs.
    auto make = [&](const char* name) {
        ModuleClass::Attributes a;
        a.name = name;
        a.position_class = position_class<FakePosition>();
        a.landmark_detector_class = [] { return std::make_unique<FakeDetector>("pre"); };
        // The run is counted before the failure is thrown, so failed attempts appear in the total.
        a.do_pre_initialization = [&] {
            ++runs;
            if (fail) throw RuntimeError("model file missing");
        };
        return std::make_unique<ModuleClass>(std::move(a));
    };
    auto cls = make("A");
    auto other = make("B");
    EXPECT_THROW(cls->pre_initialize(), RuntimeError);
    // A failed set-up does not set the flag, which is why the next use tries again.
    EXPECT_FALSE(cls->is_pre_initialized());
    EXPECT_THROW(Module m(*cls), RuntimeError) << "construction runs the set-up too";
    fail = false;
    // The third run is the first to succeed. The second module and the explicit call after it find
    // the flag set and do not run the set-up again.
    Module first(*cls);
    Module second(*cls);
    cls->pre_initialize();
    EXPECT_TRUE(cls->is_pre_initialized());
    EXPECT_EQ(runs, 3) << "two failures, then one success";
    EXPECT_FALSE(other->is_pre_initialized()) << "the flag belongs to each class";
    // No calibration was given in the attributes, and calling it with or without parameters is
    // accepted all the same.
    EXPECT_NO_THROW(cls->calibrate());
    EXPECT_NO_THROW(cls->calibrate(Json{{"x", 1}}));
}

TEST(ModuleClass, ModuleWithoutDetectorClassFailsToConstruct) {
    ModuleClass::Attributes a;
    a.name = "NoDetector";
    a.position_class = position_class<FakePosition>();
    // The class itself can be built without a detector. The lack is noticed when a module is made
    // from it.
    ModuleClass cls(std::move(a));
    EXPECT_THROW(Module m(cls), NotImplementedError);
}

}  // namespace
}  // namespace gestrel::test
