#pragma once

// A one-shot completion: the work of a timer event (see SafeTimer) or of any
// other callback that is handed over by pointer and cleans up after itself.
//
// A context is created with `new`. Whoever it is handed to owns it from then
// on and either completes it (Complete: Finish, then delete) or discards it
// (delete without Finish).
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The work. `r` is the completion code; the timer always passes 0.
  virtual void Finish(int r) = 0;

  // Releases whatever the subclass captured; runs whether or not Finish ran.
  virtual ~Context() = default;

  // Runs Finish with `r`, then deletes this context. The pointer is dangling
  // afterwards.
  virtual void Complete(int r) {
    Finish(r);
    delete this;
  }
};
