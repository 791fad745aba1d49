/*
 * Adds up what each kind of parked entry owns alone: its record, its strings' heap blocks and its
 * lists' storage. Lists count by capacity, so reserved but unused slots are charged too.
 */
#include "learn/pending.hpp"

namespace zelph {

namespace {

// The heap bytes a string holds (none within its own record).
size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Leaves out the record itself: inside a PendingLearn the optional's storage is already part of
// sizeof(PendingLearn), and adding it here would count it twice.
size_t own_bytes_of(const PendingTemplate& e) {
  size_t n = heap_bytes(e.args) + e.more.capacity() * sizeof(ServedTemplate);
  if (e.learned_from) n += e.learned_from->held.capacity() * sizeof(FrozenText);
  return n;
}

}  // namespace

size_t parked_own_bytes(const PendingTemplate& e) { return sizeof(PendingTemplate) + own_bytes_of(e); }

size_t parked_own_bytes(const PendingLearn& e) {
  size_t n = sizeof(PendingLearn) + heap_bytes(e.question) + heap_bytes(e.call.id) + heap_bytes(e.call.name) +
             heap_bytes(e.call.arguments) + e.declared.capacity() * sizeof(std::string);
  if (e.answer_plan) n += own_bytes_of(*e.answer_plan);
  if (e.vector) n += e.vector->capacity() * sizeof(float);
  // The capacity term above covers the string records; this adds their heap text.
  for (const std::string& d : e.declared) n += heap_bytes(d);
  if (e.route_template) n += heap_bytes(*e.route_template);
  return n;
}

size_t parked_own_bytes(const PendingObservation& e) {
  return sizeof(PendingObservation) + heap_bytes(e.question) + heap_bytes(e.arguments) +
         e.held.capacity() * sizeof(FrozenText);
}

}  // namespace zelph
