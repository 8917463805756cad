// Linking a node in at one end of a doubly linked list, for the lists whose
// nodes carry their own links: the emulator's packet queue and the queue
// model's chains, which keep their newest end on opposite sides.
#ifndef TARVIC_INTRUSIVE_H
#define TARVIC_INTRUSIVE_H

// `end` is the end n joins and `other` the opposite end, set when the list
// was empty; `outward` is the link that points past `end`, `inward` the one
// that points back into the list.
template <typename Node>
inline void linkAtEnd(Node **end, Node **other, Node *n, Node *Node::*outward,
                      Node *Node::*inward) {
    n->*outward = nullptr;
    n->*inward = *end;
    if (*end != nullptr) {
        (*end)->*outward = n;
    } else {
        *other = n;
    }
    *end = n;
}

#endif
