/*
 * Checks how a configuration file on disk becomes a load status, a property list, operating modes
 * with their chains, and a default mode key. Most tests compose XML text from small string
 * helpers, write it under the test's platform root with WriteConfig, load it by its platform path
 * and compare what the object then holds. The generated documents carry no signature, so
 * ConfigNotSigned is their mark of a complete read, while the other statuses tell where reading
 * stopped or what was wrong. The sample tests use files signed at build time and so reach
 * ConfigLoaded as well. The last test covers the folder and file locations.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/engine/ZNTAPOConfigurationFile.h"
#include "Core/engine/XmlDocumentBounds.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/module/PathTranslation.h"

namespace {

// Writes `content` to a file of that name in a test folder and returns its
// platform path.
ZNTWString WriteConfig(const std::string& name, const std::string& content) {
  // The name becomes the file name, so two calls with the same name write the same path and the
  // later content replaces the earlier.
  const ZNTWString path = u"C:\\ProgramData\\ConfigTests\\" + platform::Utf8ToWide(name) + u".xml";
  const std::string host = platform::HostPathFromPlatform(path);
  // An output stream creates the file but not its folders, so the folder part of the host path, up
  // to the last slash, has to exist first.
  EXPECT_TRUE(platform::MakeDirectories(host.substr(0, host.rfind('/'))));
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the file
  // is complete before a caller loads it.
  std::ofstream(host, std::ios::binary) << content;
  return path;
}

// A document with the given children of the root.
std::string Document(const std::string& children) {
  // The children are inserted as they are, so a caller can pass broken, repeated or oddly ordered
  // elements.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<znt_configuration>" + children +
         "</znt_configuration>\n";
}

// Nothing is escaped: the text may hold comments, elements, CDATA or character references, which
// several tests rely on. Extra attributes must begin with a space, as in " public=\"true\"",
// because they follow the closing quote of the name directly.
std::string Control(const std::string& name, const std::string& text, const std::string& extra = "") {
  return "<control name=\"" + name + "\"" + extra + ">" + text + "</control>";
}

// A mode needs both of these controls for its key. The speaker text "KAPO3-Disabled" makes the key
// invalid, which is how the tests produce a bad mode.
std::string KeyControls(const std::string& mode, const std::string& speaker) {
  return Control("KAPO3-Operating Mode", mode) + Control("KAPO3-Speaker Type", speaker);
}

// The key controls come first and the further children after them. As with Control, the attributes
// must bring their own leading space.
std::string Mode(const std::string& mode, const std::string& speaker, const std::string& more = "",
                 const std::string& attributes = "") {
  return "<operating_mode" + attributes + ">" + KeyControls(mode, speaker) + more + "</operating_mode>";
}

// Holds one control, so the element is not empty and a document with it can get as far as the
// signature check.
const std::string kProperties = "<properties>" + Control("KAPO3-Metering Mode", "KAPO3-Both") + "</properties>";
// Present but without children, which gives ConfigEmptyProperties; a document that has no such
// element at all gives ConfigUnreadable if its modes are good.
const std::string kEmptyProperties = "<properties></properties>";
// The smallest chain that is kept: a single process with a technology id.
const std::string kChain = "<chain><process tech_id=\"ZNT Gain\"/></chain>";

// Keeps the order in which the modes are stored, so a comparison with a list checks document order
// as well as the names.
std::vector<std::string> ModeNames(const ZNTAPOConfigurationFile& config) {
  std::vector<std::string> names;
  for (const ZNTAPOOperatingMode& mode : config.GetOperatingModes()) {
    names.push_back(mode.GetModeKey().GetOperatingMode().GetString());
  }
  return names;
}

// The marker for a missing name differs from an empty string, so a control that was dropped cannot
// be mistaken for one stored with an empty value.
std::string Text(const ZNTKVCValueList& list, const char* name) {
  const ZNTKVCValue* value = list.Find(name);
  return value != nullptr ? value->GetString() : "<absent>";
}

// An unsigned file that reads completely reaches the signature check, which
// reports it as not signed.
TEST(ZNTAPOConfigurationFileTest, StatusFollowsTheDocumentAndTheOrderOfItsElements) {
  // Every level is closed again, so the document is well formed and only its depth can make the
  // load fail.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  for (int i = 0; i < 1000; ++i) deep += "</a>";
  struct Case {
    const char* name;
    std::string content;
    ConfigLoadStatus expected;
  } cases[] = {
      {"not xml", "this is not xml", ConfigUnreadable},
      {"empty file", "", ConfigUnreadable},
      {"unclosed", "<znt_configuration><properties>", ConfigUnreadable},
      {"other root", "<configuration>" + kProperties + Mode("M", "S", kChain) + "</configuration>",
       ConfigUnreadable},
      {"root without children", "<znt_configuration/>", ConfigUnreadable},
      {"root with only text", "<znt_configuration>text</znt_configuration>", ConfigUnreadable},
      {"no properties", Document(Mode("M", "S", kChain)), ConfigUnreadable},
      {"nested beyond the reader's limit", Document(kProperties + deep), ConfigUnreadable},
      {"empty properties", Document(kEmptyProperties + Mode("M", "S", kChain)), ConfigEmptyProperties},
      {"properties", Document(kProperties + Mode("M", "S", kChain)), ConfigNotSigned},
      {"root in capitals",
       "<ZNT_CONFIGURATION>" + kProperties + Mode("M", "S", kChain) + "</ZNT_CONFIGURATION>",
       ConfigNotSigned},
      {"comment before root", "<!-- first --><znt_configuration>" + kProperties + "</znt_configuration>",
       ConfigNotSigned},
      {"bad mode after properties", Document(kProperties + Mode("M", "KAPO3-Disabled")),
       ConfigModeWithoutKey},
      {"bad mode before properties", Document(Mode("M", "KAPO3-Disabled") + kProperties),
       ConfigNotSigned},
      {"bad mode before empty properties", Document(Mode("M", "KAPO3-Disabled") + kEmptyProperties),
       ConfigEmptyProperties},
      {"bad mode without properties", Document(Mode("M", "KAPO3-Disabled")), ConfigModeWithoutKey},
      {"empty then full properties", Document(kEmptyProperties + kProperties), ConfigNotSigned},
      {"blank properties", Document("<properties> </properties>"), ConfigEmptyProperties},
      {"blank reference properties", Document("<properties>&#x20;</properties>"),
       ConfigEmptyProperties},
      {"full then empty properties", Document(kProperties + kEmptyProperties), ConfigEmptyProperties},
      {"mode without children", Document(kProperties + "<operating_mode/>"), ConfigModeWithoutKey},
      {"mode without key controls", Document(kProperties + "<operating_mode>" + kChain + "</operating_mode>"),
       ConfigModeWithoutKey},
      {"public key control",
       Document(kProperties + "<operating_mode>" + Control("KAPO3-Operating Mode", "M", " public=\"true\"") +
                Control("KAPO3-Speaker Type", "S") + "</operating_mode>"),
       ConfigModeWithoutKey},
  };
  // The status depends on order. A properties element replaces the status that a bad mode before
  // it left, so a bad mode followed by full properties ends as ConfigNotSigned, and one followed
  // by empty properties as ConfigEmptyProperties. A bad mode after good properties keeps
  // ConfigModeWithoutKey. Of two properties elements the later one decides.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no status can come from what an earlier load left behind.
    ZNTAPOConfigurationFile config;
    EXPECT_EQ(config.Load(WriteConfig(c.name, c.content), 0, 0), c.expected);
  }
}

TEST(ZNTAPOConfigurationFileTest, PathsThatOpenNothingGiveUnreadable) {
  ZNTAPOConfigurationFile config;
  // The two bytes are the UTF-8 form of U+00E9, which is 233 as a code unit and so below 256. The
  // case without a narrow form uses U+0101, which is 257, just past that range.
  const ZNTWString written = WriteConfig("caf\xc3\xa9", Document(kProperties));
  struct Case {
    const char* name;
    ZNTWString path;
    ConfigLoadStatus expected;
  } cases[] = {
      {"missing file", u"C:\\ProgramData\\ConfigTests\\absent.xml", ConfigUnreadable},
      {"empty path", u"", ConfigUnreadable},
      {"no narrow form", u"C:\\ProgramData\\ConfigTests\\\u0101.xml", ConfigUnreadable},
      // A code unit below 256 has a narrow form, so such a path opens.
      {"narrow form above ASCII", written, ConfigNotSigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One object serves all cases, so the last one also shows that failed loads do not keep a
    // later load from succeeding.
    EXPECT_EQ(config.Load(c.path, 0, 0), c.expected);
  }
}

// Only a regular file within the size limit is read, and it is refused before
// anything is parsed or allocated for it: a FIFO would block the loading
// thread for good, a huge (sparse) file would be allocated whole.
TEST(ZNTAPOConfigurationFileTest, SpecialAndOversizedFilesAreRefusedUnread) {
  // Writing an ordinary file first creates the folder and yields the path. That file must be
  // removed again, because mkfifo fails when the name already exists.
  const ZNTWString fifo = WriteConfig("fifo", "");
  const std::string fifoHost = platform::HostPathFromPlatform(fifo);
  ASSERT_EQ(::unlink(fifoHost.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifoHost.c_str(), 0600), 0);
  const ZNTWString huge = WriteConfig("huge", Document(kProperties));
  // Extends the file to 2 TiB (2 shifted left by 40 bits) without writing data. The front still
  // holds a good document, so only the size can be the reason for refusal.
  ASSERT_EQ(::truncate(platform::HostPathFromPlatform(huge).c_str(), off_t{2} << 40), 0);
  const ZNTWString over = WriteConfig("over", Document(kProperties));
  // One byte past the limit, to test the edge itself rather than only an extreme size.
  ASSERT_EQ(::truncate(platform::HostPathFromPlatform(over).c_str(),
                       static_cast<off_t>(kMaxDocumentBytes) + 1),
            0);
  // The folder exists by now, since the files above were written into it. It is a path that is
  // present but is not a regular file.
  const ZNTWString folder = u"C:\\ProgramData\\ConfigTests";
  for (const ZNTWString& path : {fifo, huge, over, folder}) {
    SCOPED_TRACE(platform::WideToUtf8(path));
    ZNTAPOConfigurationFile config;
    EXPECT_EQ(config.Load(path, 0, 0), ConfigUnreadable);
  }
}

// A document beyond the bounds of what a configuration may hold is refused
// before it is parsed; at the bounds it is read.
TEST(ZNTAPOConfigurationFileTest, DocumentsBeyondTheBoundsAreRefused) {
  // The values are empty, so the element adds attributes but no attribute text, and no other bound
  // is mixed into the case.
  auto attributes = [](size_t count) {
    std::string text = "<x";
    for (size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
    return text + "/>";
  };
  // Builds both halves together so that each level is closed; a depth of 2 gives "<n><n></n></n>".
  auto nested = [](size_t depth) {
    std::string open;
    std::string close;
    for (size_t i = 0; i < depth; ++i) {
      open += "<n>";
      close = "</n>" + close;
    }
    return open + close;
  };
  // The root and the properties element are two levels and two elements.
  struct Case {
    const char* name;
    // Placed beside the properties element, not inside it, so the root is the only level above it.
    // That is why nested(kMaxDocumentDepth - 1) reaches the depth bound exactly.
    std::string extra;
    ConfigLoadStatus expected;
  } cases[] = {
      {"attributes at the bound", attributes(kMaxAttributesPerElement), ConfigNotSigned},
      {"one attribute more", attributes(kMaxAttributesPerElement + 1), ConfigUnreadable},
      {"depth at the bound", nested(kMaxDocumentDepth - 1), ConfigNotSigned},
      {"one level more", nested(kMaxDocumentDepth), ConfigUnreadable},
      {"text at the bound", Control("T", std::string(kMaxDocumentTextBytes, 'v')), ConfigNotSigned},
      {"one text byte more", Control("T", std::string(kMaxDocumentTextBytes + 1, 'v')),
       ConfigUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOConfigurationFile config;
    // ConfigNotSigned at a bound shows that the document was read in full, so the check in front
    // of the parser does not refuse one step too early.
    EXPECT_EQ(config.Load(WriteConfig(c.name, Document(kProperties + c.extra)), 0, 0), c.expected);
  }
}

// The reader ends a declaration at its first '>', so a quote in one hides
// nothing from the bounds: the element after it is beyond them and the load
// refuses the file, rather than reading it and stopping at the empty
// properties.
TEST(ZNTAPOConfigurationFileTest, AQuoteInADeclarationHidesNothingFromTheBounds) {
  std::string many = "<x";
  // The loop includes its end value, so the element gets kMaxAttributesPerElement + 1 attributes,
  // one too many.
  for (size_t i = 0; i <= kMaxAttributesPerElement; ++i) many += " a" + std::to_string(i) + "=\"\"";
  many += "/>";
  for (const std::string& declaration : {std::string("<!x \">"), std::string("<!DOCTYPE x '>")}) {
    SCOPED_TRACE(declaration);
    // The quote is the last character but one of either declaration: a double quote in the first,
    // a single quote in the second.
    const char quote = declaration[declaration.size() - 2];
    ZNTAPOConfigurationFile config;
    // Repeating the quote after the element makes the element look like quoted text of the
    // declaration to a scan that honours quotes. Such a scan would pass the document, and the load
    // would then end with ConfigEmptyProperties instead.
    EXPECT_EQ(config.Load(WriteConfig("declaration",
                                      Document(kEmptyProperties + declaration + many + quote + ">")),
                          0, 0),
              ConfigUnreadable);
  }
}

TEST(ZNTAPOConfigurationFileTest, FailingModeIsLeftOutAndTheRestIsRead) {
  ZNTAPOConfigurationFile config;
  // The good mode after the bad one does not clear the error: the status stays
  // ConfigModeWithoutKey, although reading goes on to the end.
  ASSERT_EQ(config.Load(WriteConfig("modes", Document(kProperties + Mode("First", "S", kChain) +
                                                          Mode("Bad", "KAPO3-Disabled", kChain) +
                                                          Mode("Last", "S", kChain))),
                        0, 0),
            ConfigModeWithoutKey);
  // A caller that gets this status can still find usable modes in the object, so the status alone
  // does not tell whether the object is empty.
  EXPECT_EQ(ModeNames(config), (std::vector<std::string>{"First", "Last"}));
  EXPECT_EQ(Text(config.GetProperties(), "KAPO3-Metering Mode"), "KAPO3-Both");
  // The default key is set only by a read that gave 0.
  EXPECT_FALSE(config.GetDefaultModeKey().IsValid());

  // A later load replaces modes and properties.
  ASSERT_EQ(config.Load(WriteConfig("other", Document("<properties>" + Control("X", "1") + "</properties>")),
                        0, 0),
            ConfigNotSigned);
  EXPECT_TRUE(config.GetOperatingModes().empty());
  // The new document has no control of this name, so a value found here would be left over from
  // the first load.
  EXPECT_EQ(Text(config.GetProperties(), "KAPO3-Metering Mode"), "<absent>");
  EXPECT_EQ(Text(config.GetProperties(), "X"), "1");
}

// Element names match in any case, attribute names only in lower case. The values of public, type
// and auto_mic ignore case again, so "TRUE" and "CAPTURE" are understood.
TEST(ZNTAPOConfigurationFileTest, NamesOfElementsIgnoreCaseAndNamesOfAttributesDoNot) {
  const std::string content = Document(
      "<PROPERTIES><Control name=\"A\">1</Control><control Name=\"B\">2</control></PROPERTIES>"
      "<Operating_Mode Auto_Mic=\"true\">" +
      KeyControls("M", "S") +
      "<CONTROL name=\"Pub\" public=\"TRUE\">p</CONTROL>"
      "<control name=\"NotPub\" Public=\"true\">q</control>"
      "<Chain Type=\"capture\" INPUT=\"Mono\"><PROCESS tech_id=\"ZNT Gain\"/>"
      "<process Tech_id=\"dropped\"/></Chain>"
      "<chain type=\"CAPTURE\"><Process tech_id=\"ZNT AEC/NR\"/></chain>"
      "</Operating_Mode>"
      "<operating_mode auto_mic=\"TRUE\">" +
      KeyControls("N", "S") + "</operating_mode>");
  ZNTAPOConfigurationFile config;
  ASSERT_EQ(config.Load(WriteConfig("case", content), 0, 0), ConfigNotSigned);

  EXPECT_EQ(Text(config.GetProperties(), "A"), "1");
  // "Name" is not the name attribute, so the control has no name and is dropped.
  EXPECT_EQ(Text(config.GetProperties(), "B"), "<absent>");
  ASSERT_EQ(config.GetOperatingModes().size(), 2u);
  const ZNTAPOOperatingMode& mode = config.GetOperatingModes()[0];
  EXPECT_FALSE(mode.IsAutoMic());  // "Auto_Mic" is not the auto_mic attribute
  EXPECT_TRUE(config.GetOperatingModes()[1].IsAutoMic());
  EXPECT_EQ(Text(mode.GetPublicControls(), "Pub"), "p");
  // "Public" is not recognised, so the control falls back to being private rather than being lost.
  EXPECT_EQ(Text(mode.GetPrivateControls(), "NotPub"), "q");

  const std::vector<ZNTAPOChainEntry>& chains = mode.GetChainDefinition().GetEntries();
  ASSERT_EQ(chains.size(), 2u);
  // "Type" and "INPUT" are not the type and input attributes.
  EXPECT_EQ(chains[0].render, 1);
  EXPECT_EQ(chains[0].inputMask, kChannelClassAny);
  // The second process spells its attribute "Tech_id", so it has no technology and is left out
  // while its neighbour stays.
  ASSERT_EQ(chains[0].processes.size(), 1u);
  EXPECT_EQ(chains[0].processes[0].tech_id, "ZNT Gain");
  EXPECT_EQ(chains[1].render, 0);
}

// Mode 0 takes the modes whose selector is missing or empty, mode 1 those with "dsp" in any case.
// The selector "other" belongs to neither, and mode 2 matches none of the modes here.
TEST(ZNTAPOConfigurationFileTest, SelectorModeChoosesTheModeFamily) {
  const std::string content =
      Document(kProperties + Mode("None", "S", kChain) + Mode("Empty", "S", kChain, " selector=\"\"") +
               Mode("Dsp", "S", kChain, " selector=\"dsp\"") + Mode("DspCaps", "S", kChain, " selector=\"DSP\"") +
               Mode("Other", "S", kChain, " selector=\"other\""));
  const ZNTWString path = WriteConfig("selectors", content);
  struct Case {
    UINT32 selectorMode;
    std::vector<std::string> modes;
  } cases[] = {
      {0, {"None", "Empty"}},
      {1, {"Dsp", "DspCaps"}},
      {2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selectorMode);
    ZNTAPOConfigurationFile config;
    // Leaving out every mode is not an error: with selector mode 2 the list is empty and the
    // status is still that of a complete read.
    EXPECT_EQ(config.Load(path, c.selectorMode, 0), ConfigNotSigned);
    EXPECT_EQ(ModeNames(config), c.modes);
    EXPECT_EQ(config.GetSelectorMode(), c.selectorMode);
  }
}

// Location 0 reads the plain chain elements and ignores chain_v2, even one whose position is
// "PreBlue". The other locations read only chain_v2 elements whose position equals the name of the
// location exactly, so "sfx" is not taken for location 1. The element name itself may be in any
// case, which is why location 3 finds two chains.
TEST(ZNTAPOConfigurationFileTest, ApoLocationChoosesChainOrChainV2ByPosition) {
  auto chain = [](const std::string& element, const std::string& position, const std::string& tech) {
    // An empty position leaves the attribute out altogether instead of writing an empty one.
    const std::string attribute = position.empty() ? "" : " position=\"" + position + "\"";
    return "<" + element + attribute + "><process tech_id=\"" + tech + "\"/></" + element + ">";
  };
  const std::string content = Document(
      kProperties + "<operating_mode>" + KeyControls("M", "S") + chain("chain", "", "plain") +
      chain("chain_v2", "", "no position") + chain("chain_v2", "PreBlue", "v2 PreBlue") +
      chain("chain_v2", "SFX", "v2 SFX") + chain("chain_v2", "sfx", "v2 sfx") +
      chain("chain_v2", "MFX", "v2 MFX") + chain("chain_v2", "EFX", "v2 EFX") +
      chain("chain_v2", "Invalid APO location!", "v2 invalid") + chain("CHAIN_V2", "EFX", "v2 EFX caps") +
      "</operating_mode>");
  const ZNTWString path = WriteConfig("locations", content);
  struct Case {
    UINT32 location;
    std::vector<std::string> chains;
  } cases[] = {
      {0, {"plain"}},
      {1, {"v2 SFX"}},
      {2, {"v2 MFX"}},
      {3, {"v2 EFX", "v2 EFX caps"}},
      {4, {"v2 invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ZNTAPOConfigurationFile config;
    ASSERT_EQ(config.Load(path, 0, c.location), ConfigNotSigned);
    ASSERT_EQ(config.GetOperatingModes().size(), 1u);
    std::vector<std::string> techs;
    for (const ZNTAPOChainEntry& e : config.GetOperatingModes()[0].GetChainDefinition().GetEntries()) {
      // Each chain carries one process with a technology of its own, so that id identifies the
      // chain it came from.
      techs.push_back(e.processes.at(0).tech_id);
    }
    EXPECT_EQ(techs, c.chains);
  }
  EXPECT_STREQ(ApoLocationName(0), "PreBlue");
  EXPECT_STREQ(ApoLocationName(7), "Invalid APO location!");
}

// The masks add up: Mono is 1, Stereo 2 and 5.1 Surround 4, so "Stereo;5.1 Surround" gives 6 and
// "Mono, Stereo" gives 3. Both separators work, and blanks around a name do no harm. A piece
// counts for one class at most, so "MonoStereo" gives only 1. The names are case sensitive and
// need their inner blank. A missing or empty attribute means any class, but one with text and no
// known name gives 0.
TEST(ZNTAPOConfigurationFileTest, ChannelListsMatchTokensBySubstring) {
  struct Case {
    const char* attributes;
    UINT32 input;
    UINT32 output;
  } cases[] = {
      {"", kChannelClassAny, kChannelClassAny},
      {" input=\"\" output=\"\"", kChannelClassAny, kChannelClassAny},
      {" input=\"Stereo;5.1 Surround\"", 6, kChannelClassAny},
      {" input=\"Mono, Stereo\" output=\"5.1 Surround\"", 3, 4},
      {" input=\"stereo\"", 0, kChannelClassAny},
      {" input=\"  Stereo  \"", 2, kChannelClassAny},
      {" input=\"MonoStereo\"", 1, kChannelClassAny},
      {" input=\"Any\" output=\"Mono;;junk\"", kChannelClassAny, 1},
      {" input=\"5.1Surround\"", 0, kChannelClassAny},
      {" input=\";\"", 0, kChannelClassAny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    ZNTAPOConfigurationFile config;
    // The attributes are joined straight to the element name, so each case that has some starts
    // with a space.
    const std::string content = Document(kProperties + Mode("M", "S", std::string("<chain") + c.attributes +
                                                                          "><process tech_id=\"T\"/></chain>"));
    ASSERT_EQ(config.Load(WriteConfig("channels", content), 0, 0), ConfigNotSigned);
    const ZNTAPOChainEntry& entry = config.GetOperatingModes().at(0).GetChainDefinition().GetEntries().at(0);
    EXPECT_EQ(entry.inputMask, c.input);
    EXPECT_EQ(entry.outputMask, c.output);
  }
}

// A process without a technology id, or with an empty one, is dropped, and a chain left with no
// process is dropped with it. Three of the four chains here disappear for that reason.
TEST(ZNTAPOConfigurationFileTest, ChainsKeepOnlyProcessesWithATechnology) {
  const std::string content = Document(
      kProperties + "<operating_mode>" + KeyControls("M", "S") +
      "<chain>" + Control("only", "controls") + "</chain>"
      "<chain/>"
      "<chain><process instance_id=\"i\" hook=\"h\"/></chain>"
      "<chain type=\"capture\"><process tech_id=\"\" instance_id=\"x\"/>"
      "<process tech_id=\"ZNT AEC/NR\" instance_id=\"aec\" hook=\"Sidechain Pipe\"/>" +
      Control("aec:Level", "3") + Control("aec:Level", "4") + Control("", "no name") + "<other/>"
      "<process tech_id=\"Sidechain Pipe\"/></chain>"
      "</operating_mode>");
  ZNTAPOConfigurationFile config;
  ASSERT_EQ(config.Load(WriteConfig("chains", content), 0, 0), ConfigNotSigned);
  const std::vector<ZNTAPOChainEntry>& chains =
      config.GetOperatingModes().at(0).GetChainDefinition().GetEntries();
  ASSERT_EQ(chains.size(), 1u);
  const ZNTAPOChainEntry& entry = chains[0];
  EXPECT_EQ(entry.render, 0);
  // Of the three process elements the one with the empty tech_id is gone, and the other two keep
  // their document order.
  ASSERT_EQ(entry.processes.size(), 2u);
  EXPECT_EQ(entry.processes[0].tech_id, "ZNT AEC/NR");
  EXPECT_EQ(entry.processes[0].instance_id, "aec");
  EXPECT_EQ(entry.processes[0].hook, "Sidechain Pipe");
  EXPECT_EQ(entry.processes[1].tech_id, "Sidechain Pipe");
  EXPECT_EQ(entry.processes[1].instance_id, "");
  // Attributes that are not given read as empty strings, and nothing carries over from the process
  // before.
  EXPECT_EQ(entry.processes[1].hook, "");
  // Four children leave one value: the two controls named "aec:Level" share an entry, the control
  // with an empty name is ignored, and the unknown element adds nothing.
  EXPECT_EQ(entry.controls.values.size(), 1u);
  EXPECT_EQ(Text(entry.controls, "aec:Level"), "4");
  // Entry controls belong to the entry only.
  EXPECT_EQ(Text(config.GetOperatingModes()[0].GetAllControls(), "aec:Level"), "<absent>");
}

// The value of the last child is used whatever kind of node it is: for a comment that is its
// content, for an element its name. So "1<!--2-->" reads as "2" and "1<inner/>" as "inner". Blank
// text nodes do not count, which leaves "inner" the last child even when a blank follows it.
// Blanks next to other text are kept.
TEST(ZNTAPOConfigurationFileTest, ControlTextIsTheLastChildNode) {
  struct Case {
    const char* name;
    std::string control;
    std::string expected;
  } cases[] = {
      {"plain", Control("C", "Music"), "Music"},
      {"whitespace kept", Control("C", "  two words \n"), "  two words \n"},
      {"comment after text", Control("C", "1<!--2-->"), "2"},
      {"element after text", Control("C", "1<inner/>"), "inner"},
      {"character references", Control("C", "a&amp;b&#x41;&#233;"), "a&bA\xC3\xA9"},
      {"cdata", Control("C", "<![CDATA[<x>]]>"), "<x>"},
      {"empty text ignored", Control("C", ""), "<absent>"},
      {"no text ignored", "<control name=\"C\"/>", "<absent>"},
      {"empty name ignored", Control("", "x"), "<absent>"},
      {"later control wins", Control("C", "first") + Control("C", "second"), "second"},
      {"empty later control keeps the earlier", Control("C", "first") + Control("C", ""), "first"},
      // Blanks are no text, however they are written.
      {"blank ignored", Control("C", " "), "<absent>"},
      {"blank reference ignored", Control("C", "&#x20;"), "<absent>"},
      {"blank references of each kind ignored", Control("C", " &#9;&#xA;&#13;&#32; "), "<absent>"},
      {"blank reference after an element", Control("C", "1<inner/>&#x20;"), "inner"},
      {"blank reference beside text kept", Control("C", "&#x20;a"), " a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOConfigurationFile config;
    // Even when the control is ignored, the properties element still has child elements, so it
    // does not count as empty and the load gets as far as the signature check.
    ASSERT_EQ(config.Load(WriteConfig(c.name, Document("<properties><x/>" + c.control + "</properties>")), 0, 0),
              ConfigNotSigned);
    EXPECT_EQ(Text(config.GetProperties(), "C"), c.expected);
  }
}

// The XML reader expands no entity but the predefined ones and character
// references: it skips declarations in a document type, and keeps a reference
// to any other entity as written. What it read stays; the signature check
// then refuses such a document.
TEST(ZNTAPOConfigurationFileTest, EntitiesAreNotExpanded) {
  // The reference is the whole text of the control, so an expansion would replace the value
  // visibly.
  const std::string properties = "<properties>" + Control("A", "&boom;") + "</properties>";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"declared", "<?xml version=\"1.0\"?><!DOCTYPE znt_configuration [<!ENTITY boom \"BOOMBOOMBOOM\">"
                   "<!ENTITY file SYSTEM \"file:///etc/passwd\">]><znt_configuration>" +
                       properties + "</znt_configuration>"},
      {"undeclared", Document(properties)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOConfigurationFile config;
    EXPECT_EQ(config.Load(WriteConfig(c.name, c.content), 0, 0), ConfigUnreadable);
    // The text is the same with and without a declaration, which shows that the declared
    // replacement was never looked up.
    EXPECT_EQ(Text(config.GetProperties(), "A"), "&boom;");
  }
}

TEST(ZNTAPOConfigurationFileTest, ModeControlsSplitIntoPublicPrivateAndAll) {
  // "Shared" appears once as public and once as private to show how the lists overlap. The
  // attribute value "yes" does not make a control public; of the values used here only "true"
  // does.
  const std::string content = Document(
      kProperties + "<operating_mode>" + KeyControls("M", "S") +
      Control("Shared", "public value", " public=\"true\"") + Control("Shared", "private value") +
      Control("OnlyPublic", "p", " public=\"true\"") + Control("OnlyPrivate", "q", " public=\"yes\"") +
      "</operating_mode>");
  ZNTAPOConfigurationFile config;
  ASSERT_EQ(config.Load(WriteConfig("controls", content), 0, 0), ConfigNotSigned);
  const ZNTAPOOperatingMode& mode = config.GetOperatingModes().at(0);
  // The key's text form joins the operating mode and the speaker type with a slash after a fixed
  // prefix.
  EXPECT_EQ(mode.GetModeKey().ToString(), u"ApoOpMode:M/S");

  struct Case {
    const char* name;
    std::string publicText;
    std::string privateText;
    std::string allText;
  } cases[] = {
      {"KAPO3-Operating Mode", "<absent>", "<absent>", "<absent>"},
      {"KAPO3-Speaker Type", "<absent>", "<absent>", "<absent>"},
      {"Shared", "public value", "private value", "private value"},
      {"OnlyPublic", "p", "<absent>", "p"},
      {"OnlyPrivate", "<absent>", "q", "q"},
  };
  // The two key controls are in none of the lists, because they are used up for the mode key. For
  // a name that is both public and private, the combined list holds the private value, which here
  // is also the later one in the document.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(mode.GetPublicControls(), c.name), c.publicText);
    EXPECT_EQ(Text(mode.GetPrivateControls(), c.name), c.privateText);
    EXPECT_EQ(Text(mode.GetAllControls(), c.name), c.allText);
  }
}

// A complete key in the properties wins even when no mode has it, so the default key may name a
// mode that cannot be found. With an incomplete one the first mode supplies the key.
TEST(ZNTAPOConfigurationFileTest, DefaultKeyComesFromPropertiesElseFromTheFirstMode) {
  const std::string keyProperties = "<properties>" + KeyControls("Stored", "Default") + "</properties>";
  // Has the operating mode but no speaker type. With no mode to fall back on, the half key is used
  // and the missing part reads as "KAPO3-Disabled".
  const std::string halfKeyProperties = "<properties>" + Control("KAPO3-Operating Mode", "Half") + "</properties>";
  struct Case {
    const char* name;
    std::string content;
    std::u16string key;
  } cases[] = {
      {"properties key no mode has", Document(keyProperties + Mode("First", "S")), u"ApoOpMode:Stored/Default"},
      {"properties without key", Document(kProperties + Mode("First", "S") + Mode("Second", "S")),
       u"ApoOpMode:First/S"},
      {"properties with half a key", Document(halfKeyProperties + Mode("First", "S")), u"ApoOpMode:First/S"},
      {"half a key and no modes", Document(halfKeyProperties), u"ApoOpMode:Half/KAPO3-Disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOConfigurationFile config;
    EXPECT_EQ(config.Load(WriteConfig(c.name, c.content), 0, 0), ConfigNotSigned);
    EXPECT_EQ(config.GetDefaultModeKey().ToString(), c.key);
  }

  // A load that does not read to the end keeps the default key of the last one.
  ZNTAPOConfigurationFile config;
  ASSERT_EQ(config.Load(WriteConfig("keyed", Document(keyProperties)), 0, 0), ConfigNotSigned);
  // The document contains a good mode, so had the read reached the end, the default key would have
  // become First/S.
  ASSERT_EQ(config.Load(WriteConfig("empty", Document(kEmptyProperties + Mode("First", "S"))), 0, 0),
            ConfigEmptyProperties);
  // Unlike the modes and properties, the default key is not replaced by every load, so after a
  // failed one it can belong to an earlier document.
  EXPECT_EQ(config.GetDefaultModeKey().ToString(), u"ApoOpMode:Stored/Default");
}

// Modes for the searches: each row of a table names a mode by its operating
// mode, its speaker type and whether it is auto_mic; the instance control
// tells apart modes with equal keys.
class ModeSearchTest : public testing::Test {
 protected:
  struct ModeRow {
    const char* mode;
    const char* speaker;
    bool autoMic;
  };

  // The position of the row, counted from 0, is stored in the mode's "Index" control, and the
  // expected results refer to it. Call this before Search.
  void LoadModes(std::initializer_list<ModeRow> rows) {
    std::string modes;
    int index = 0;
    for (const ModeRow& r : rows) {
      modes += Mode(r.mode, r.speaker, Control("Index", std::to_string(index++)),
                    r.autoMic ? " auto_mic=\"true\"" : "");
    }
    ASSERT_EQ(config_.Load(WriteConfig("search", Document(kProperties + modes)), 0, 0), ConfigNotSigned);
  }

  // Builds the key from a control list holding the same two controls that a mode in a file has, so
  // that it compares with the keys the reader made.
  static ZNTAPOModeKey Key(const char* mode, const char* speaker) {
    ZNTKVCValueList list;
    for (auto [name, text] : {std::pair{kOperatingModeControl, mode}, std::pair{kSpeakerTypeControl, speaker}}) {
      ZNTKVCValue value;
      value.name = name;
      value.SetString(text);
      list.values[name] = value;
    }
    ZNTAPOModeKey key;
    (void)key.SetFromList(list);
    return key;
  }

  // The Index control of the mode found, "unchanged" when out kept its
  // poison, and whether the search returned true.
  std::pair<bool, std::string> Search(bool bySpeaker, const ZNTAPOModeKey& key) {
    // The output is filled with a known value before the search, which makes it possible to tell a
    // search that left it alone from one that wrote to it and still returned false.
    ZNTAPOOperatingMode out;
    ZNTKVCValue poison;
    poison.name = "Index";
    poison.SetString("unchanged");
    out.GetAllControls().values["Index"] = poison;
    const bool found = bySpeaker ? config_.FindModesBySpeaker(key, out) : config_.FindModesByKey(key, out);
    return {found, Text(out.GetAllControls(), "Index")};
  }

  // The test framework creates a new fixture for each test, so the modes of one test are not seen
  // by another.
  ZNTAPOConfigurationFile config_;
};

// True means exactly one mode has the key. With two, as for "Twice" in rows 2 and 3, the result is
// false but the output has been overwritten with row 3, so a caller must look at the result before
// using the output. Both parts of the key are compared with case.
TEST_F(ModeSearchTest, ByKeyTakesTheOnlyMatch) {
  LoadModes({{"Music", "Speakers", false},
             {"Movie", "Speakers", false},
             {"Twice", "Speakers", false},
             {"Twice", "Speakers", true},
             {"Music", "Headphones", false}});
  struct Case {
    const char* mode;
    const char* speaker;
    bool found;
    std::string index;
  } cases[] = {
      {"Music", "Speakers", true, "0"},
      {"Music", "Headphones", true, "4"},
      {"music", "Speakers", false, "unchanged"},
      {"Absent", "Speakers", false, "unchanged"},
      {"Twice", "Speakers", false, "3"},  // several matches: out holds the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.speaker);
    EXPECT_EQ(Search(false, Key(c.mode, c.speaker)), std::make_pair(c.found, c.index));
  }
}

// An auto_mic mode with the key's speaker type goes before the mode that has the key itself:
// Music/Headset finds row 1, not its exact match in row 2. Two such candidates make the search
// fail, so Music/Speakers returns false with row 4 in the output, although row 0 matches exactly.
// The exact match counts only when there is no candidate.
TEST_F(ModeSearchTest, BySpeakerPrefersAutoMicModesOfThatSpeakerType) {
  LoadModes({{"Music", "Speakers", false},
             {"Voice", "Headset", true},
             {"Music", "Headset", false},
             {"Call", "Speakers", true},
             {"Game", "Speakers", true},
             {"Plain", "Earbuds", false},
             {"Self", "Mic", true}});
  struct Case {
    const char* name;
    const char* mode;
    const char* speaker;
    bool found;
    std::string index;
  } cases[] = {
      {"one auto_mic candidate", "Music", "Headset", true, "1"},
      {"candidate for an absent key", "Absent", "Headset", true, "1"},
      {"several candidates: the last, false", "Music", "Speakers", false, "4"},
      {"no candidate: the exact match", "Plain", "Earbuds", true, "5"},
      {"the key's own auto_mic mode is the exact match", "Self", "Mic", true, "6"},
      {"neither", "Absent", "Nowhere", false, "unchanged"},
      {"speaker type compared exactly", "Music", "headset", false, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Search(true, Key(c.mode, c.speaker)), std::make_pair(c.found, c.index));
  }
}

// The sample configuration of the project, as built: signed with the
// development identity, signed with an untrusted one, and not signed.
TEST(ZNTAPOSampleConfigurationTest, SignatureDecidesTheStatus) {
  struct Case {
    const char* name;
    const char* hostPath;
    ConfigLoadStatus expected;
  } cases[] = {
      {"development identity", ZNT_SAMPLE_CONFIG, ConfigLoaded},
      {"untrusted identity", ZNT_UNTRUSTED_SAMPLE_CONFIG, ConfigUntrusted},
      {"not signed", ZNT_UNSIGNED_SAMPLE_CONFIG, ConfigNotSigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZNTAPOConfigurationFile config;
    // The build supplies host paths, while Load expects platform paths, so each one is converted
    // first.
    EXPECT_EQ(config.Load(platform::PlatformPathFromHost(c.hostPath), 0, 0), c.expected);
    // Whatever the signature, what was read stays.
    EXPECT_EQ(ModeNames(config), (std::vector<std::string>{"Music", "Movie", "Voice"}));
  }
}

TEST(ZNTAPOSampleConfigurationTest, ModesAndChainsForRenderAndCapture) {
  ZNTAPOConfigurationFile config;
  // The PreBlue location selects the plain chain elements, so the chains checked below are those
  // and not the chain_v2 ones.
  ASSERT_EQ(config.Load(platform::PlatformPathFromHost(ZNT_SAMPLE_CONFIG), 0, kApoLocationPreBlue),
            ConfigLoaded);
  EXPECT_EQ(config.GetDefaultModeKey().ToString(), u"ApoOpMode:Music/Speakers");
  EXPECT_EQ(Text(config.GetProperties(), "KAPO3-Metering Mode"), "KAPO3-Both");

  ZNTAPOOperatingMode music;
  // This default key does name a mode of the file, and only one, so the search by key succeeds.
  ASSERT_TRUE(config.FindModesByKey(config.GetDefaultModeKey(), music));
  EXPECT_FALSE(music.IsAutoMic());
  EXPECT_EQ(Text(music.GetPublicControls(), "gain:Gain"), "0");
  EXPECT_EQ(Text(music.GetAllControls(), "peq:Type"), "LowShelf");

  // The tech ids of the chain found for each stream.
  auto chain = [&](UINT32 in, UINT32 out, bool render) {
    ZNTAPOChainEntry entry;
    std::vector<std::string> techs;
    // A stream for which no chain fits gives an empty list, which differs from every list expected
    // below.
    if (!music.GetChainDefinition().Find(in, out, entry, render)) return techs;
    for (const ZNTAPOProcessEntry& p : entry.processes) techs.push_back(p.tech_id);
    return techs;
  };
  using Techs = std::vector<std::string>;
  // The chain depends on both ends of the stream. From 5.1 to stereo a downmix comes first, from
  // 5.1 to 5.1 the last block of the stereo chain is missing, and capture has a chain of its own
  // that serves mono and stereo alike.
  EXPECT_EQ(chain(kChannelClassStereo, kChannelClassStereo, true), (Techs{"ZNT Gain", "ZNT PEQ", "ZNT KIRO+"}));
  EXPECT_EQ(chain(kChannelClassSurround51, kChannelClassStereo, true),
            (Techs{"Downmix", "ZNT Gain", "ZNT PEQ", "ZNT KIRO+"}));
  EXPECT_EQ(chain(kChannelClassSurround51, kChannelClassSurround51, true), (Techs{"ZNT Gain", "ZNT PEQ"}));
  EXPECT_EQ(chain(kChannelClassMono, kChannelClassMono, false), (Techs{"ZNT AEC/NR"}));
  EXPECT_EQ(chain(kChannelClassStereo, kChannelClassStereo, false), (Techs{"ZNT AEC/NR"}));

  // While a capture object is present the voice mode takes over.
  ZNTAPOOperatingMode withCapture;
  // The search starts from the same default key as above. The voice mode shares its speaker type
  // and is the only auto_mic candidate, so it is preferred to the exact match.
  ASSERT_TRUE(config.FindModesBySpeaker(config.GetDefaultModeKey(), withCapture));
  EXPECT_EQ(withCapture.GetModeKey().ToString(), u"ApoOpMode:Voice/Speakers");
  EXPECT_TRUE(withCapture.IsAutoMic());
}

// The signature answer is for the bytes that were read: a file rewritten
// after its first load is checked again, so a trusted path cannot be taken
// over by a file signed with another key.
TEST(ZNTAPOSampleConfigurationTest, SignatureIsCheckedAgainWhenTheFileChanges) {
  auto contents = [](const char* hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Step {
    const char* what;
    const char* hostPath;
    ConfigLoadStatus expected;
  } steps[] = {
      {"not signed", ZNT_UNSIGNED_SAMPLE_CONFIG, ConfigNotSigned},
      {"signed in between", ZNT_SAMPLE_CONFIG, ConfigLoaded},
      {"rewritten with an untrusted signature", ZNT_UNTRUSTED_SAMPLE_CONFIG, ConfigUntrusted},
      {"trusted again", ZNT_SAMPLE_CONFIG, ConfigLoaded},
  };
  // The object is kept through all steps, so the test also covers a reload into an object that
  // already holds a configuration.
  ZNTAPOConfigurationFile config;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The name is the same in each step, so the path never changes and only the content does. An
    // answer remembered for the path alone would repeat the status of the step before.
    const ZNTWString path = WriteConfig("rewritten", contents(step.hostPath));
    EXPECT_EQ(config.Load(path, 0, 0), step.expected);
    // The modes are read in each step, whatever the signature check says about the file.
    EXPECT_EQ(config.GetOperatingModes().size(), 3u);
  }
}

// A signed file whose blank text is written again as a character reference
// still verifies: the signature sees the same text. It must also read the
// same: the blank control stays ignored.
TEST(ZNTAPOSampleConfigurationTest, BlankWrittenAsAReferenceReadsAsTheSignedBlank) {
  std::ifstream in(std::string(ZNT_SIGNED_SEEDS) + "/modes.xml", std::ios::binary);
  const std::string signedText(std::istreambuf_iterator<char>(in), {});
  // This must match the signed file byte for byte, because it is searched for as plain text.
  const std::string blank = "<control name=\"Blank\"> </control>";
  auto replaced = [&](const std::string& with) {
    std::string text = signedText;
    const size_t at = text.find(blank);
    EXPECT_NE(at, std::string::npos);
    // The guard is needed because replace throws when its position lies past the end. If the
    // control is not found, the expectation above has already failed and the text is returned
    // unchanged.
    if (at != std::string::npos) text.replace(at, blank.size(), with);
    return text;
  };
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"as signed", signedText},
      {"hexadecimal reference", replaced("<control name=\"Blank\">&#x20;</control>")},
      {"decimal reference", replaced("<control name=\"Blank\">&#32;</control>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZNTAPOConfigurationFile config;
    // ConfigLoaded matters here: it proves that the rewritten file still passes as signed, so the
    // reader is the only thing left that could treat the two spellings differently.
    ASSERT_EQ(config.Load(WriteConfig("blank", c.content), 0, 0), ConfigLoaded);
    EXPECT_EQ(Text(config.GetProperties(), "Blank"), "<absent>");
    // Only text that is blank throughout is ignored; blanks around words are part of the value and
    // stay.
    EXPECT_EQ(Text(config.GetProperties(), "Spaced"), "  two words ");
  }
}

TEST(ZNTAPOConfigurationFileLocationsTest, FoldersAndDefaultFile) {
  // The known folder comes back with a trailing backslash, so a subfolder can be appended
  // directly. The data folder below ends without one.
  EXPECT_EQ(GetKnownFolderPath(FOLDERID_ProgramData), u"C:\\ProgramData\\");
  EXPECT_EQ(GetDataFolderPath(), u"C:\\ProgramData\\Orvell\\APO");
  EXPECT_EQ(GetConfigFilePath(), u"C:\\Program Files\\Orvell\\APO\\znt_apo_config.xml");

  // An identifier that stands for no known folder gives an empty path rather than some default
  // folder.
  const KNOWNFOLDERID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(GetKnownFolderPath(unknown), u"");
  struct Case {
    const char* name;
    ZNTWString (*get)();
  } cases[] = {{"data folder", GetDataFolderPath}, {"config file", GetConfigFilePath}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure lasts as long as this object, which is one pass of the loop, so each function
    // meets it separately.
    platform::ScopedFailure fail("SHGetKnownFolderPath");
    // When the base folder cannot be found, the whole result is empty. A path made of the
    // subfolders alone would be relative and could point to a different place.
    EXPECT_EQ(c.get(), u"");
  }
}

}  // namespace
