// Base of everything a timer can post.
#pragma once

class SynchronizationEvent {
 public:
  virtual ~SynchronizationEvent() = default;
  // Called by a timer when its time is up.
  virtual void post_ready() = 0;
};
