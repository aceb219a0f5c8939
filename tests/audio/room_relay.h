#pragma once
// A small relay of rooms for the signalling tests, on 127.0.0.1: "/ws?room=R" joins room
// R; every binary message goes to every member of the room, its sender included (the
// client must drop its own echoes); each member first gets a text notice. "refuse" as
// the room is answered with HTTP 401; "deaf=1" makes a member that is never read from
// (so its pings are never answered). One io_context thread does everything.
#include <functional>
#include <memory>
#include <string>

namespace testrelay {

class RoomRelay {
 public:
  RoomRelay();
  ~RoomRelay();

  std::string URL() const;
  // Closes the listener and every connection (no close frames).
  void Stop();
  // Sends raw data to every member of a room.
  void Broadcast(const std::string& room, bool binary, std::string data);
  // Members that have joined so far.
  int Joined() const;
  // Rewrites every binary message before it is passed on: gets the sender's place in the
  // order of joining (1 for the first member) and the message, gives what to pass on.
  // Runs on the relay's thread.
  using Rewrite = std::function<std::string(int member, std::string data)>;
  void SetRewrite(Rewrite f);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testrelay
