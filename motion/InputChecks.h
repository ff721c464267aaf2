// Checks of an input sequence pair that the frame loop cannot make itself:
// each gives the refusal text for the sequence named `name` (opened in
// `file`), or "" when the loop can process it. The driver makes them all
// before anything is created.
#ifndef GMC_MOTION_INPUTCHECKS_H
#define GMC_MOTION_INPUTCHECKS_H

#include <string>

#include "VidsFile.h"

namespace input {

// The luma lattice gives one sample per picture point: the frames are then
// the size the output is created with (progressive 1,0,1,0,0,1 or
// interlaced 1,0,2,0,1,1).
std::string CheckLumaLattice(const lumen::VidsFile& file, const std::string& name);
// Every component the frame read asks for exists: luminance always, both
// chroma components unless the file is luminance only.
std::string CheckComponents(const lumen::VidsFile& file, const std::string& name);
// Every component holds one field per image: a temporal lattice entry above
// 1 gives fewer fields than the descriptor counts images.
std::string CheckFields(const lumen::VidsFile& file, const std::string& name);
// CheckFields, CheckLumaLattice, CheckComponents in this order; the first
// refusal.
std::string CheckPair(const lumen::VidsFile& file, const std::string& name);

}  // namespace input

#endif
