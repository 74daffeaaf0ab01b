#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/indexed_list.h"
#include "tests/support/allocation_faults.h"

namespace {

// An element like the timer list's: a handle and a value.
struct Tagged {
    uint16_t handle = 0;
    int value = 0;
};

// Counts the elements alive, so that released nodes show.
struct Counted {
    static int alive;
    Counted() { ++alive; }
    Counted(const Counted&) { ++alive; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --alive; }
};
int Counted::alive = 0;

// Lets a test look at the links and build a list without append.
template <typename T>
class InspectedList : public IndexedList<T> {
public:
    using Node = typename IndexedList<T>::Node;
    const Node* HeadNode() const { return &this->head; }
    const Node* NodeAt(int32_t position) { return this->walk(static_cast<uint32_t>(position) + 1); }

    // Links `n` nodes in one go, as many appends would.
    void FillTo(uint32_t n) {
        Node* last = &this->head;
        while (last->next != nullptr) {
            last = last->next;
        }
        for (uint32_t i = this->elementCount; i < n; ++i) {
            Node* node = new Node(T(), last);
            last->next = node;
            last = node;
            ++this->elementCount;
        }
    }
};

std::vector<int> Values(IndexedList<Tagged>& list) {
    std::vector<int> values;
    for (IndexedList<Tagged>::iterator it = list.begin(); it != list.end(); ++it) {
        values.push_back((*it).value);
    }
    return values;
}

// A list of `n` elements with values 0 .. n-1 and handles 100 + value.
class ListOfFive : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(list.append(Tagged{static_cast<uint16_t>(100 + i), i}));
        }
    }
    void TearDown() override { list.erase(list.begin(), list.end()); }

    InspectedList<Tagged> list;
};

TEST(IndexedList, BeginOfAnEmptyListIsTheEnd) {
    IndexedList<Tagged> list;
    EXPECT_TRUE(list.begin() == list.end());
    EXPECT_EQ(list.begin().position(), -1);
    EXPECT_EQ(list.count(), 0u);
}

TEST(IndexedList, FindOnAnEmptyListGivesTheEnd) {
    IndexedList<Tagged> list;
    EXPECT_TRUE(list.find(0) == list.end());
}

TEST(IndexedList, EndIteratorsOfDifferentListsDiffer) {
    IndexedList<Tagged> one;
    IndexedList<Tagged> other;
    EXPECT_FALSE(one.end() == other.end());
    EXPECT_TRUE(one.end() == one.end());
}

TEST_F(ListOfFive, KeepsElementsInAppendOrder) {
    EXPECT_EQ(list.count(), 5u);
    EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(list.element_at(3).value, 3);
}

TEST_F(ListOfFive, AdvancingFromTheLastElementGivesTheEnd) {
    IndexedList<Tagged>::iterator it(4, &list);
    ++it;
    EXPECT_TRUE(it == list.end());
    ++it;  // the end stays the end
    EXPECT_TRUE(it == list.end());
}

TEST_F(ListOfFive, LinksEveryNodeBothWays) {
    const auto* previous = list.HeadNode();
    for (int32_t p = 0; p < 5; ++p) {
        const auto* node = list.NodeAt(p);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->prev, previous);
        EXPECT_EQ(previous->next, node);
        previous = node;
    }
    EXPECT_EQ(previous->next, nullptr);
    EXPECT_EQ(list.HeadNode()->prev, nullptr);
}

TEST_F(ListOfFive, RemovingTheFirstMovesTheSecondToThePlaceOfTheFirst) {
    const auto* second = list.NodeAt(1);
    EXPECT_TRUE(list.remove_at(0));
    EXPECT_EQ(list.NodeAt(0), second);
    EXPECT_EQ(second->prev, list.HeadNode());
    EXPECT_EQ(list.HeadNode()->next, second);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ListOfFive, RemovingTheLastEndsTheChainAtTheOneBefore) {
    EXPECT_TRUE(list.remove_at(4));
    EXPECT_EQ(list.NodeAt(3)->next, nullptr);
    EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ListOfFive, RemoveAtAPositionWithoutANodeIsRefused) {
    EXPECT_FALSE(list.remove_at(5));
    EXPECT_FALSE(list.remove_at(-1));
    EXPECT_FALSE(list.remove_at(70000));
    EXPECT_EQ(list.count(), 5u);
}

TEST_F(ListOfFive, ElementAtAPositionWithoutANodeGivesTheUnusedHeadSlot) {
    Tagged& outside = list.element_at(9);
    EXPECT_EQ(&outside, &list.HeadNode()->element);
    EXPECT_EQ(&list.element_at(-1), &list.HeadNode()->element);
}

TEST_F(ListOfFive, FindGivesTheFirstElementWithTheHandle) {
    ASSERT_TRUE(list.append(Tagged{102, 99}));
    IndexedList<Tagged>::iterator it = list.find(102);
    EXPECT_EQ(it.position(), 2);
    EXPECT_EQ((*it).value, 2);
    EXPECT_TRUE(list.find(7) == list.end());
}

TEST_F(ListOfFive, EraseOfOneIteratorRemovesItsElementOnly) {
    list.erase(IndexedList<Tagged>::iterator(2, &list));
    EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 3, 4}));
}

TEST_F(ListOfFive, EraseOfTheEndOrOfAnotherListsIteratorDoesNothing) {
    IndexedList<Tagged> other;
    list.erase(list.end());
    list.erase(IndexedList<Tagged>::iterator(7, &list));
    list.erase(IndexedList<Tagged>::iterator(0, &other));
    list.erase(other.begin(), other.end());
    EXPECT_EQ(list.count(), 5u);
}

struct EraseRange {
    int32_t first;
    int32_t last;  // -1: the end
    std::vector<int> left;
};

class EraseOfARange : public ListOfFive, public ::testing::WithParamInterface<EraseRange> {};

TEST_P(EraseOfARange, RemovesFromFirstUpToLast) {
    const EraseRange& range = GetParam();
    list.erase(IndexedList<Tagged>::iterator(range.first, &list), IndexedList<Tagged>::iterator(range.last, &list));
    EXPECT_EQ(Values(list), range.left);
    EXPECT_EQ(list.count(), range.left.size());
}

INSTANTIATE_TEST_SUITE_P(Ranges, EraseOfARange,
                         ::testing::Values(EraseRange{0, -1, {}}, EraseRange{1, 3, {0, 3, 4}},
                                           EraseRange{3, -1, {0, 1, 2}}, EraseRange{2, 2, {0, 1, 2, 3, 4}},
                                           EraseRange{3, 1, {0, 1, 2, 3, 4}}, EraseRange{2, 9, {0, 1}},
                                           EraseRange{-1, 3, {0, 1, 2, 3, 4}}, EraseRange{4, -1, {0, 1, 2, 3}}),
                         [](const ::testing::TestParamInfo<EraseRange>& row) {
                             auto end = [](int32_t v) {
                                 return v < 0 ? std::string("Minus") + std::to_string(-v) : std::to_string(v);
                             };
                             return "From" + end(row.param.first) + "To" + end(row.param.last);
                         });

TEST(IndexedList, EraseOfEverythingReleasesEveryNode) {
    Counted::alive = 0;
    {
        IndexedList<Counted> list;
        ASSERT_EQ(Counted::alive, 1);  // the head's unused slot
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(list.append(Counted()));
        }
        EXPECT_EQ(Counted::alive, 11);

        list.erase(list.begin(), list.end());

        EXPECT_EQ(list.count(), 0u);
        EXPECT_TRUE(list.begin() == list.end());
        EXPECT_EQ(Counted::alive, 1);
    }
    EXPECT_EQ(Counted::alive, 0);
}

TEST(IndexedList, NodesLeftAtTheEndOfTheListsLifeAreReleased) {
    Counted::alive = 0;
    {
        IndexedList<Counted> list;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(list.append(Counted()));
        }
    }
    EXPECT_EQ(Counted::alive, 0);
}

TEST(IndexedList, AppendWhoseNodeCannotBeAllocatedAppendsNothing) {
    IndexedList<Tagged> list;
    ASSERT_TRUE(list.append(Tagged{1, 1}));
    {
        allocation_faults::Scope failNext(0);
        EXPECT_FALSE(list.append(Tagged{2, 2}));
    }
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(Values(list), (std::vector<int>{1}));
    EXPECT_TRUE(list.append(Tagged{3, 3}));
    EXPECT_EQ(Values(list), (std::vector<int>{1, 3}));
}

TEST(IndexedList, AppendToAFullListAppendsNothing) {
    InspectedList<Tagged> list;
    list.FillTo(0xFFFF);
    ASSERT_EQ(list.count(), 0xFFFFu);

    EXPECT_FALSE(list.append(Tagged{1, 1}));

    EXPECT_EQ(list.count(), 0xFFFFu);
    EXPECT_EQ(list.NodeAt(0xFFFE)->next, nullptr);
    list.erase(list.begin(), list.end());
    EXPECT_EQ(list.count(), 0u);
}

}  // namespace
