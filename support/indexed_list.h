// A small chain of heap nodes whose elements are addressed by position
// (0 = first) and visited through iterators made of a position and the list.
//
// The timer service keeps its armed timers and the timers found due in one
// scan in such lists. They hold a handful of elements, so every positional
// access simply walks the chain from its head.
#pragma once

#include <cstdint>
#include <new>

#include "platform/types.h"

template <typename T>
class IndexedList {
public:
    // A position and the list it belongs to; position -1 is the end.
    class iterator {
    public:
        iterator(int32_t position, IndexedList* list) : position_(position), list_(list) {}

        int32_t position() const { return position_; }
        IndexedList* list() const { return list_; }

        // The end iterator stays the end.
        iterator& operator++() {
            if (position_ >= 0) {
                ++position_;
                if (position_ >= static_cast<int32_t>(list_->elementCount)) {
                    position_ = -1;
                }
            }
            return *this;
        }
        bool operator==(const iterator& other) const { return position_ == other.position_ && list_ == other.list_; }
        bool operator!=(const iterator& other) const { return !(*this == other); }
        T& operator*() const { return list_->element_at(position_); }
        T* operator->() const { return &list_->element_at(position_); }

    private:
        int32_t position_;
        IndexedList* list_;
    };

    static constexpr uint16_t kMaxElements = 0xFFFF;

    IndexedList() : head(), elementCount(0) {}
    // The owner empties the list with erase; nodes still linked at the end of
    // its life are released here so that none can leak.
    ~IndexedList() { erase(begin(), end()); }

    IndexedList(const IndexedList&) = delete;
    IndexedList& operator=(const IndexedList&) = delete;

    uint16_t count() const { return elementCount; }

    // Adds a copy of `element` after the last one. A full list (65535
    // elements) or a node that cannot be allocated appends nothing; the result
    // then is false.
    bool append(const T& element) {
        if (elementCount == kMaxElements) {
            return false;
        }
        Node* last = walk(elementCount);
        if (last == nullptr) {
            return false;
        }
        Node* node = new (std::nothrow) Node(element, last);
        if (node == nullptr) {
            return false;
        }
        last->next = node;
        ++elementCount;
        return true;
    }

    // Unlinks and releases the node at `position`; false when there is none.
    bool remove_at(int32_t position) {
        if (position < 0) {
            return false;
        }
        Node* node = walk(static_cast<uint32_t>(position) + 1);
        if (node == nullptr) {
            return false;
        }
        node->prev->next = node->next;
        if (node->next != nullptr) {
            node->next->prev = node->prev;
        }
        delete node;
        --elementCount;
        return true;
    }

    // Callers pass only positions below count(). Any other position gives the
    // head's unused element slot instead of a stray reference.
    T& element_at(int32_t position) {
        Node* node = position < 0 ? nullptr : walk(static_cast<uint32_t>(position) + 1);
        return node != nullptr ? node->element : head.element;
    }

    iterator begin() { return iterator(elementCount == 0 ? -1 : 0, this); }
    iterator end() { return iterator(-1, this); }

    // The first element whose handle is `handle`, else the end (timer list).
    iterator find(uint16_t handle) {
        for (iterator it = begin(); it != end(); ++it) {
            if (static_cast<uint16_t>((*it).handle) == handle) {
                return it;
            }
        }
        return end();
    }

    // Removes the element at `at`; nothing for the end iterator, a position
    // not below count() or an iterator of another list.
    void erase(iterator at) {
        if (at.list() != this || at.position() < 0 || at.position() >= static_cast<int32_t>(elementCount)) {
            return;
        }
        remove_at(at.position());
    }

    // Removes the elements from `first` up to, not including, `last`; a
    // `last` of end means through the final element.
    void erase(iterator first, iterator last) {
        if (elementCount == 0 || first.list() != this || first.position() < 0) {
            return;
        }
        const int32_t from = first.position();
        int32_t n = last.position() < 0 ? static_cast<int32_t>(elementCount) - from : last.position() - from;
        if (from + n > static_cast<int32_t>(elementCount)) {
            n = static_cast<int32_t>(elementCount) - from;
        }
        for (int32_t i = 0; i < n; ++i) {
            remove_at(from);
        }
    }

protected:
    struct Node {
        Node() : next(nullptr), prev(nullptr), element() {}
        Node(const T& value, Node* previous) : next(nullptr), prev(previous), element(value) {}

        Node* next;  // null in the last node
        Node* prev;  // the head in the first node
        T element;
    };
    static_assert(alignof(Node) <= plat::kHeapRecordAlignment, "a node asks for no more than a pointer's alignment");

    // Follows `next` k times from the head: the node at position k - 1, the
    // head itself for k = 0, null when the chain is shorter.
    Node* walk(uint32_t k) {
        if (k > elementCount) {
            return nullptr;
        }
        Node* node = &head;
        for (uint32_t step = 0; step < k; ++step) {
            node = node->next;
            if (node == nullptr) {
                return nullptr;
            }
        }
        return node;
    }

    Node head;  // next: the first node; prev: null; element: never read
    uint16_t elementCount;
};
