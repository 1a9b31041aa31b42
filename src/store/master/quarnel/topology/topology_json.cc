#include "store/master/quarnel/topology/topology_json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "common/peer_text.h"
#include "store/disk_state.h"
#include "store/master/quarnel/topology/bucket_values.h"
#include "store/master/quarnel/topology/topology_record.h"
#include "store/master/quarnel/topology/topology_staging.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace json_form {
namespace {

namespace json = boost::json;

// A value of the document that is missing or does not convert.
struct BadMember : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The members of a bucket that the import reads.
enum Field {
  kName,
  kBucketId,
  kPerformanceLevel,
  kFaultLevel,
  kChildType,
  kParentType,
  kParentId,
  kHostAddr,
  kDiskAddr,
  kQnaAddr,
  kDiskId,
  kCapacity,
  kAvailSize,
  kDiskStatus,
  kFramework,
  kFieldCount,
  kNoField = kFieldCount,
};

constexpr std::array<const char*, kFieldCount> kFieldKeys = {
    "name",      "bucket_id", "performance_level", "fault_level", "child_type",
    "parent_type", "parent_id", "host_addr",       "disk_addr",   "qna_addr",
    "disk_id",   "capacity",  "avail_size",        "disk_status", "framework"};

// Member keys are compared whole up to this length; a longer key is none of
// the document's own.
constexpr size_t kLongestKey = 32;

Field FieldOf(std::string_view key) {
  for (size_t f = 0; f < kFieldKeys.size(); ++f) {
    if (key == kFieldKeys[f]) return static_cast<Field>(f);
  }
  return kNoField;
}

std::string Missing(std::string_view key) {
  return "member \"" + std::string(key) + "\" is missing";
}

// The member texts of one bucket object, as they were read: a string's
// content, the literal of any other value, "" for an object or an array. The
// first of members of one key counts.
class BucketFields {
 public:
  bool Wants(Field f) const { return f != kNoField && !seen_[f]; }
  bool Has(Field f) const { return seen_[f]; }
  std::string* Take(Field f) {
    seen_.set(f);
    return &texts_[f];
  }
  void Clear() {
    seen_.reset();
    for (std::string& text : texts_) text.clear();
  }

  std::string TakeText(Field f) {
    if (!seen_[f]) throw BadMember(Missing(kFieldKeys[f]));
    return std::move(texts_[f]);
  }
  template <class Int>
  Int Number(Field f) {
    const std::string text = TakeText(f);
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      throw BadMember("\"" + std::string(kFieldKeys[f]) + "\" value \"" + text +
                      "\" is not a valid number");
    }
    return value;
  }
  BucketType Level(Field f, bool (*valid)(BucketType), const char* what) {
    const std::string text = TakeText(f);
    const BucketType level = Str2BucketType(text);
    if (!valid(level)) {
      throw BadMember("\"" + std::string(kFieldKeys[f]) + "\" value \"" + text + "\" is no " +
                      what);
    }
    return level;
  }
  // A capacity figure in MiB, within what a disk may hold.
  int64_t DiskMiB(Field f) {
    const auto mib = Number<uint64_t>(f);
    if (mib > kMaxDiskMiB) {
      throw BadMember("\"" + std::string(kFieldKeys[f]) + "\" value " + std::to_string(mib) +
                      " is above the " + std::to_string(kMaxDiskMiB) + " MiB a disk may hold");
    }
    return static_cast<int64_t>(mib);
  }

 private:
  std::array<std::string, kFieldCount> texts_;
  std::bitset<kFieldCount> seen_;
};

void LoadCommon(BucketFields& fields, Bucket* bucket) {
  bucket->name = fields.TakeText(kName);
  bucket->id = fields.Number<uint32_t>(kBucketId);
}

void LoadParent(BucketFields& fields, Bucket* bucket) {
  bucket->child_type = fields.Level(kChildType, IsChildLevel, "level a bucket holds");
  bucket->parent_type = Str2BucketType(fields.TakeText(kParentType));
  bucket->parent_id = fields.Number<uint32_t>(kParentId);
}

Root LoadRoot(BucketFields& fields) {
  Root root;
  LoadCommon(fields, &root);
  const std::string sla = fields.TakeText(kPerformanceLevel);
  root.topo_sla = Str2TopoSla(sla);
  if (!IsServiceLevel(root.topo_sla)) {
    throw BadMember("\"performance_level\" value \"" + sla + "\" is no service level");
  }
  root.fault_lvl = fields.Level(kFaultLevel, IsFaultLevel, "fault level (Rack, Host or Disk)");
  root.child_type = fields.Level(kChildType, IsChildLevel, "level a bucket holds");
  // A document without it keeps the default.
  if (fields.Has(kFramework)) {
    root.framework = fields.TakeText(kFramework);
    if (!IsFramework(root.framework)) {
      std::ostringstream why;
      why << "\"framework\" value \"" << common::PeerText{root.framework}
          << "\" is no framework (x86 or arm)";
      throw BadMember(why.str());
    }
  }
  return root;
}

Rack LoadRack(BucketFields& fields) {
  Rack rack;
  LoadCommon(fields, &rack);
  LoadParent(fields, &rack);
  return rack;
}

Host LoadHost(BucketFields& fields) {
  Host host;
  LoadCommon(fields, &host);
  LoadParent(fields, &host);
  host.ip_addr = fields.TakeText(kHostAddr);
  return host;
}

Disk LoadDisk(BucketFields& fields) {
  Disk disk;
  LoadCommon(fields, &disk);
  disk.parent_type = Str2BucketType(fields.TakeText(kParentType));
  disk.parent_id = fields.Number<uint32_t>(kParentId);
  disk.addr = fields.TakeText(kDiskAddr);
  disk.qna_addr = fields.TakeText(kQnaAddr);
  if (disk.qna_addr.empty()) disk.qna_addr = disk.addr;
  disk.disk_id = fields.Number<uint32_t>(kDiskId);
  disk.statistic.capacity = fields.DiskMiB(kCapacity);
  disk.statistic.available = fields.DiskMiB(kAvailSize);
  disk.statistic.available_pct =
      disk.statistic.capacity == 0
          ? 0
          : static_cast<int32_t>(static_cast<float>(disk.statistic.available) /
                                 static_cast<float>(disk.statistic.capacity) * 100);
  const auto status = fields.Number<int32_t>(kDiskStatus);
  if (status < kDiskIn || status > kDiskMaintain) {
    throw BadMember("\"disk_status\" value " + std::to_string(status) + " is no status");
  }
  disk.status = static_cast<DiskStatus>(status);
  return disk;
}

// What the document says of one level of the tree: whether its member is
// there, and the first of its buckets that did not convert (the buckets
// after it are not kept).
struct LevelRead {
  bool present = false;
  std::string fault;
};

// What a top-level member holds for the reading.
enum class TopMember { kOther, kMaxBucketId, kMaxDiskId, kBucketTypes, kLevel };

constexpr int kLevels = kBucketDisk + 1;

// Reads the document as the parser goes, keeping no tree of it: only the id
// maxima, the names of the listed levels and the buckets of the four levels
// that hold them, each bucket converted as soon as its object closes. Memory
// thus follows the buckets kept, whatever else the text holds.
class DocumentReader {
 public:
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  explicit DocumentReader(TopologyStaging* staged) : staged_(staged) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return Open(); }
  bool on_array_end(size_t, json::error_code&) { return Close(); }
  bool on_object_begin(json::error_code&) { return Open(); }
  bool on_object_end(size_t, json::error_code&) { return Close(); }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    if (value_ != nullptr) value_->append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    on_string_part(s, 0, ignored_);
    value_ = nullptr;
    return Scalar();
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (key_.size() + s.size() <= kLongestKey) {
      key_.append(s.data(), s.size());
    } else {
      key_too_long_ = true;
    }
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    on_key_part(s, 0, ignored_);
    Key(key_too_long_ ? std::string_view() : std::string_view(key_));
    key_.clear();
    key_too_long_ = false;
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) { return Literal(s, false); }
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return Literal(s, true); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return Literal(s, true); }
  bool on_double(double, json::string_view s, json::error_code&) { return Literal(s, true); }
  bool on_bool(bool b, json::error_code&) { return Literal(b ? "true" : "false", true); }
  bool on_null(json::error_code&) { return Literal("null", true); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // After the whole document: the maxima and the listed levels; the first
  // fault in the order the members are read, "" when there is none.
  std::string Finish(TopologyRecordHeader* maxima) {
    std::string fault = Maximum(0, "MaxBucketId", &maxima->max_bucket_id);
    if (fault.empty()) fault = Maximum(1, "MaxDiskId", &maxima->max_disk_id);
    if (!fault.empty()) return fault;
    if (!types_present_) return Missing("BucketTypes");
    if (!types_fault_.empty()) return types_fault_;
    for (const BucketType type : listed_) {
      const LevelRead& level = levels_[type];
      if (!level.present) return Missing(BucketType2Str(type));
      if (!level.fault.empty()) return level.fault;
    }
    // Levels the document holds but does not list are not added.
    const auto listed = [this](BucketType type) {
      return std::find(listed_.begin(), listed_.end(), type) != listed_.end();
    };
    if (!listed(kBucketRoot)) std::vector<Root>().swap(staged_->roots);
    if (!listed(kBucketRack)) std::vector<Rack>().swap(staged_->racks);
    if (!listed(kBucketHost)) std::vector<Host>().swap(staged_->hosts);
    if (!listed(kBucketDisk)) std::vector<Disk>().swap(staged_->disks);
    return "";
  }

 private:
  // Depths: 1 the document's members, 2 the items of a level or of
  // BucketTypes, 3 the members of one bucket or entry.
  bool Open() {
    ++depth_;
    value_ = nullptr;
    if (depth_ == 2 && top_ != TopMember::kOther) {
      // A member of the document holds an object or an array.
      if (top_ == TopMember::kMaxBucketId || top_ == TopMember::kMaxDiskId) {
        SetMaximum("");
      } else {
        items_ = top_;
      }
    } else if (depth_ == 3) {
      fields_.Clear();
      type_named_ = false;
    } else if (depth_ == 4 && item_field_ != kNoField) {
      fields_.Take(item_field_)->clear();  // an object or array as a text: ""
    }
    item_field_ = kNoField;
    return true;
  }

  bool Close() {
    if (depth_ == 3) EndItem();
    if (depth_ == 2) {
      items_ = TopMember::kOther;
      top_ = TopMember::kOther;
    }
    --depth_;
    return true;
  }

  void Key(std::string_view key) {
    if (depth_ == 1) {
      top_ = TopMember::kOther;
      if (key == "MaxBucketId") {
        if (!maxima_seen_[0]) top_ = TopMember::kMaxBucketId;
      } else if (key == "MaxDiskId") {
        if (!maxima_seen_[1]) top_ = TopMember::kMaxDiskId;
      } else if (key == "BucketTypes") {
        if (!types_present_) top_ = TopMember::kBucketTypes;
        types_present_ = true;
      } else {
        const BucketType type = Str2BucketType(std::string(key));
        if (type != kBucketUnknown && !levels_[type].present) {
          levels_[type].present = true;
          top_ = TopMember::kLevel;
          level_ = type;
        }
      }
    } else if (depth_ == 3) {
      item_field_ = kNoField;
      if (items_ == TopMember::kLevel) {
        const Field field = FieldOf(key);
        if (fields_.Wants(field)) item_field_ = field;
      } else if (items_ == TopMember::kBucketTypes && key == "type_name" && !type_named_) {
        item_field_ = kName;  // the entry's one member, kept as its name
        type_named_ = true;
      }
    }
    // A string value of the member is gathered from here.
    value_ = nullptr;
    if (depth_ == 1 && (top_ == TopMember::kMaxBucketId || top_ == TopMember::kMaxDiskId)) {
      value_ = &maximum_text_;
      maximum_text_.clear();
    } else if (depth_ == 3 && item_field_ != kNoField) {
      value_ = fields_.Take(item_field_);
    }
  }

  // A number, boolean or null: its literal as its text, gathered in parts.
  bool Literal(json::string_view s, bool last) {
    if (value_ != nullptr) value_->append(s.data(), s.size());
    if (!last) return true;
    value_ = nullptr;
    return Scalar();
  }

  // A value that is no object or array has ended.
  bool Scalar() {
    if (depth_ == 1) {
      if (top_ == TopMember::kMaxBucketId || top_ == TopMember::kMaxDiskId) {
        SetMaximum(maximum_text_);
      }
      top_ = TopMember::kOther;
    } else if (depth_ == 2 && items_ != TopMember::kOther) {
      // An item that is no object has none of the members it needs.
      fields_.Clear();
      type_named_ = false;
      EndItem();
    }
    item_field_ = kNoField;
    return true;
  }

  void SetMaximum(const std::string& text) {
    const int which = top_ == TopMember::kMaxBucketId ? 0 : 1;
    maxima_seen_[which] = true;
    maxima_text_[which] = text;
  }

  std::string Maximum(int which, const char* key, uint32_t* value) const {
    if (!maxima_seen_[which]) return Missing(key);
    const std::string& text = maxima_text_[which];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return "\"" + std::string(key) + "\" value \"" + text + "\" is not a valid number";
    }
    return "";
  }

  // One item of a level or of BucketTypes has ended.
  void EndItem() {
    if (items_ == TopMember::kBucketTypes) return EndTypeEntry();
    if (items_ != TopMember::kLevel) return;
    LevelRead& level = levels_[level_];
    if (!level.fault.empty()) return;
    try {
      switch (level_) {
        case kBucketRoot:
          staged_->roots.push_back(LoadRoot(fields_));
          break;
        case kBucketRack:
          staged_->racks.push_back(LoadRack(fields_));
          break;
        case kBucketHost:
          staged_->hosts.push_back(LoadHost(fields_));
          break;
        case kBucketDisk:
          staged_->disks.push_back(LoadDisk(fields_));
          break;
        default:
          break;  // levels without buckets of their own are passed over
      }
    } catch (const BadMember& e) {
      level.fault = e.what();
    }
  }

  void EndTypeEntry() {
    if (!types_fault_.empty()) return;
    if (!type_named_) {
      types_fault_ = Missing("type_name");
      return;
    }
    const std::string name = fields_.TakeText(kName);
    const BucketType type = Str2BucketType(name);
    if (type == kBucketUnknown) {
      types_fault_ = "BucketTypes names \"" + name.substr(0, kLongestKey) +
                     "\", which is no level of the tree";
      return;
    }
    if (std::find(listed_.begin(), listed_.end(), type) == listed_.end()) listed_.push_back(type);
  }

  TopologyStaging* staged_;
  json::error_code ignored_;
  int depth_ = 0;
  TopMember top_ = TopMember::kOther;    // the current member of the document
  TopMember items_ = TopMember::kOther;  // whose items are read at depth 2
  BucketType level_ = kBucketUnknown;    // the level whose items are read
  Field item_field_ = kNoField;          // the bucket member being read
  std::string* value_ = nullptr;         // where a string value is gathered
  std::string key_;
  bool key_too_long_ = false;
  BucketFields fields_;
  bool type_named_ = false;  // the BucketTypes entry had its "type_name"
  std::string maximum_text_;
  std::array<bool, 2> maxima_seen_{};
  std::array<std::string, 2> maxima_text_;
  bool types_present_ = false;
  std::string types_fault_;
  std::vector<BucketType> listed_;  // each level once, in the order listed
  std::array<LevelRead, kLevels> levels_;
};

// The line of the text's character at `offset`, counted from 1.
size_t LineAt(std::string_view text, size_t offset) {
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

}  // namespace
}  // namespace json_form

TopoErr TopologyFromJson(std::string_view text, TopologyRecordHeader* maxima,
                         TopologyStaging* staged, std::string* why) {
  *staged = TopologyStaging();
  boost::json::basic_parser<json_form::DocumentReader> parser(boost::json::parse_options(), staged);
  boost::json::error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && text.find_first_not_of(" \t\r\n", used) != std::string_view::npos) {
    ec = boost::json::error::extra_data;
  }
  if (ec) {
    *why = "not a JSON document: " + ec.message() + " at line " +
           std::to_string(json_form::LineAt(text, std::min(used, text.size())));
  } else {
    *why = parser.handler().Finish(maxima);
    if (why->empty()) return kTopoOk;
  }
  *staged = TopologyStaging();
  return kTopoDecodeFailed;
}

}  // namespace dovex::orvo::store::qn
