/*
 * Checks a registry of observers that holds them weakly and can tie texts and a number to each
 * one. Registering and adding feed the same list, callbacks() returns the observers that are still
 * alive, and associationOf looks up the data tied to one of them. Ownership stays with the caller
 * throughout.
 */
#include "Core/StringAssociativeNotificationHelper.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Observer {
    virtual ~Observer() = default;
};

using Registry = StringAssociativeNotificationHelper<Observer>;

TEST(NotificationHelper, KeepsEachObserverOnceAndWeakly) {
    Registry registry;
    auto first = std::make_shared<Observer>();
    auto second = std::make_shared<Observer>();
    registry.registerCallback(first);
    registry.registerCallback(second);
    registry.registerCallback(first);
    registry.registerCallback(nullptr);
    // Two entries in order of registration: the repeated first is not added again and the null is
    // ignored.
    EXPECT_EQ(registry.callbacks(), (std::vector<std::shared_ptr<Observer>>{first, second}));

    std::weak_ptr<Observer> watch = first;
    first.reset();
    EXPECT_TRUE(watch.expired()) << "the registry must not keep an observer alive";
    EXPECT_EQ(registry.callbacks(), (std::vector<std::shared_ptr<Observer>>{second}));

    registry.unRegisterCallback(second);
    // Unregistering an observer that is no longer listed does nothing.
    registry.unRegisterCallback(second);
    EXPECT_TRUE(registry.callbacks().empty());
}

TEST(StringAssociativeNotificationHelper, AssociationFollowsTheObserver) {
    Registry registry;
    auto observer = std::make_shared<Observer>();
    registry.addCallback(observer, {"a", "b"}, 1);
    registry.addCallback(observer, {"c"}, 2);
    EXPECT_EQ(registry.callbacks().size(), 1u) << "adding again replaces, it does not register twice";
    ASSERT_TRUE(registry.associationOf(observer));
    // The second add replaces the texts as a whole, so a and b are gone rather than merged with c.
    EXPECT_EQ(registry.associationOf(observer)->texts, std::vector<std::string>{"c"});
    EXPECT_EQ(registry.associationOf(observer)->value, 2);

    registry.unRegisterCallback(observer);
    EXPECT_FALSE(registry.associationOf(observer)) << "an unregistered observer keeps nothing behind";
    EXPECT_TRUE(registry.callbacks().empty());

    std::weak_ptr<Observer> watch = observer;
    // Repeats the lifetime check for addCallback, since the stored association must not own the
    // observer either.
    registry.addCallback(observer, {"d"}, 3);
    observer.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
