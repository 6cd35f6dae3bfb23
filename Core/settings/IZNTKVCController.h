// IZNTKVCController: the interface through which a processing block takes
// and gives control values. Implemented by the processing-library wrapper
// and the downmix block; called by the process chain on its own thread.
#pragma once

#include <vector>

#include "Core/settings/ZNTKVCControlInfo.h"
#include "Core/settings/ZNTKVCValue.h"

class IZNTKVCController {
 public:
  virtual ~IZNTKVCController() = default;
  // Fills value's value from the block's control named by value's name;
  // true when the block has such a control and gave its value.
  virtual bool GetValue(ZNTKVCValue& value) = 0;
  // Hands one control value to the block; true when the block took it.
  virtual bool SetValue(const ZNTKVCValue& value) = 0;
  // Describes the block's controls into out; returns their count.
  virtual int GetControlInfo(std::vector<ZNTKVCControlInfo>& out) = 0;
};
