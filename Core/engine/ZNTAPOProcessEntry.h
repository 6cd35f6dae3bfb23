// ZNTAPOProcessEntry: one processing block of a chain entry, as the
// configuration file names it. A plain record.
#pragma once

#include <string>

struct ZNTAPOProcessEntry {
  // Technology name for the processing library, or a built-in block name
  // ("Downmix", "Upmix"), or the side-chain marker "Sidechain Pipe". Never
  // empty in a stored entry.
  std::string tech_id;
  // Instance name of the block; may be empty.
  std::string instance_id;
  // Hook name; may be empty. "Sidechain Pipe" marks side-chain use.
  std::string hook;
};
