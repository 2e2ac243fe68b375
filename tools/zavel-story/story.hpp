#pragma once
// The story the main job tells: a child's computer is paired with the parent's cloud, the
// policy bites, someone tampers, and the parent removes the device. Each step is checked
// and printed; the first step whose check fails ends the story.

#include <ostream>

#include "tools/zavel-story/network_lab.hpp"
#include "tools/zavel-story/sandbox.hpp"

namespace zavel::story {

// True when every step was seen. The system runs inside `lab`'s network, whose real clients
// show the kernel's rules at work.
bool tell(Sandbox& system, const NetworkLab& lab, std::ostream& out);

// Brings the system up unpaired and shows the pairing link, for a person to play with.
void serve(Sandbox& system, std::ostream& out);

}  // namespace zavel::story
