#include "platform/messaging/Message.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace qv::platform {

namespace detail {

// One node serves every kind; only the members of its kind are used. Scalars share one slot.
struct MessageNode {
  explicit MessageNode(MessageKind k) noexcept : kind(k) {}
  ~MessageNode() {
    if (fd >= 0) ::close(fd);
  }
  // A copied node would close the same descriptor a second time.
  MessageNode(const MessageNode&) = delete;
  MessageNode& operator=(const MessageNode&) = delete;

  MessageKind kind;
  bool narrow = false;  // integer made from 32 bits
  MessageError error = MessageError::None;
  union {
    std::int64_t s;
    std::uint64_t u;
    double d;
    bool b;
  } scalar{0};
  std::string text;                   // string, URL, data bytes, UUID bytes
  std::vector<MessageEntry> entries;  // dictionary, error
  std::vector<Message> elements;      // array
  // Dictionary, array: the fixed tree it stands on, until it is changed. `entries` or `elements`
  // are made from it once, on first look.
  PlistValue tree;
  std::once_flag expanded;
  int fd = -1;  // owned: file descriptor, shared memory
  std::shared_ptr<MessageConnection> connection;
};

}  // namespace detail

using detail::MessageNode;

namespace {

std::shared_ptr<MessageNode> Node(MessageKind kind) { return std::make_shared<MessageNode>(kind); }

// Duplicates and sets close-on-exec in one call, so a program started by another thread in between
// cannot inherit the copy. A negative descriptor and a failed call both give -1.
int Duplicate(int fd) noexcept { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

Message LeafFromPlist(const PlistValue& value);

// A container standing on a tree already known to have a message form.
std::shared_ptr<MessageNode> TreeNode(PlistValue tree) {
  auto node =
      Node(tree.kind() == PlistKind::Dictionary ? MessageKind::Dictionary : MessageKind::Array);
  node->tree = std::move(tree);
  return node;
}

}  // namespace

// As a friend of Message, gives the free functions of this namespace its private constructor, and
// holds the steps that take a container from its tree to nodes.
class MessageFactory {
 public:
  static Message Make(std::shared_ptr<MessageNode> node) { return Message(std::move(node)); }

  // The value of one entry or element of a tree: a container stands on its own part of the tree,
  // and a leaf is converted.
  static Message FromTreePart(const PlistValue& part) {
    // Nested containers are wrapped, not expanded. Looking into a dictionary whose one value is an
    // array of 10,000 numbers makes a single node for that array; its elements wait until someone
    // looks at them.
    const PlistKind kind = part.kind();
    if (kind == PlistKind::Dictionary || kind == PlistKind::Array) return Make(TreeNode(part));
    return LeafFromPlist(part);
  }

  // Makes the nodes of a container that stands on a tree. Readers may get here together, hence
  // the once flag; the tree itself is kept for the codec and the conversion.
  static void Expand(MessageNode& node) {
    // Leaves, containers built by hand and containers that have left their tree stop here. Their
    // nodes are already the only contents.
    if (!node.tree) return;
    std::call_once(node.expanded, [&node] {
      if (const DictionaryObject* dictionary = node.tree.AsDictionary()) {
        node.entries.reserve(dictionary->Count());
        for (const DictionaryObject::Item& item : dictionary->Items())
          node.entries.push_back({item.key, FromTreePart(item.value)});
      } else if (const ArrayObject* array = node.tree.AsArray()) {
        node.elements.reserve(array->Count());
        for (const PlistValue& element : *array) node.elements.push_back(FromTreePart(element));
      }
    });
  }

  // Before a change: the nodes become the container's only contents.
  static void LeaveTree(MessageNode& node) {
    // The order matters: clearing the tree first would leave Expand nothing to read, and the
    // contents would be lost. Pointers handed out by MessageBuilder::Tree end here.
    Expand(node);
    node.tree = PlistValue();
  }
};

Message Message::Dictionary() { return Message(Node(MessageKind::Dictionary)); }
Message Message::Array() { return Message(Node(MessageKind::Array)); }

Message Message::String(std::string_view utf8) {
  auto node = Node(MessageKind::String);
  node->text.assign(utf8);
  return Message(std::move(node));
}

Message Message::Int64(std::int64_t value, bool madeFrom32Bits) {
  auto node = Node(MessageKind::Int64);
  node->scalar.s = value;
  // Only a mark: the value is not checked against 32 bits here, but when PlistFromMessage picks
  // the number's type.
  node->narrow = madeFrom32Bits;
  return Message(std::move(node));
}

Message Message::UInt64(std::uint64_t value, bool madeFrom32Bits) {
  auto node = Node(MessageKind::UInt64);
  node->scalar.u = value;
  node->narrow = madeFrom32Bits;
  return Message(std::move(node));
}

Message Message::Double(double value) {
  auto node = Node(MessageKind::Double);
  node->scalar.d = value;
  return Message(std::move(node));
}

// The two objects are never deleted, so they stay usable while other statics are being destroyed.
// Their first use may come from several threads, since the language initialises a local static
// once.
Message Message::Bool(bool value) {
  // Shared, like the property-list booleans: a reply of thousands of flags costs two objects.
  static const Message* const yes = [] {
    auto node = Node(MessageKind::Bool);
    node->scalar.b = true;
    return new Message(std::move(node));
  }();
  static const Message* const no = [] {
    auto node = Node(MessageKind::Bool);
    node->scalar.b = false;
    return new Message(std::move(node));
  }();
  return value ? *yes : *no;
}

Message Message::Null() {
  static const Message* const null = new Message(Node(MessageKind::Null));
  return *null;
}

Message Message::Date(double secondsSince2001) {
  auto node = Node(MessageKind::Date);
  node->scalar.d = secondsSince2001;
  return Message(std::move(node));
}

Message Message::Data(std::span<const std::uint8_t> bytes) {
  auto node = Node(MessageKind::Data);
  // The string serves as a byte buffer: its length is stored, so zero bytes inside the data
  // survive.
  node->text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return Message(std::move(node));
}

Message Message::Uuid(const std::array<std::uint8_t, 16>& bytes) {
  auto node = Node(MessageKind::UUID);
  node->text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return Message(std::move(node));
}

Message Message::Url(std::string_view text) {
  auto node = Node(MessageKind::URL);
  node->text.assign(text);
  return Message(std::move(node));
}

Message Message::AdoptFileDescriptor(int fd) {
  auto node = Node(MessageKind::FileDescriptor);
  node->fd = fd;
  return Message(std::move(node));
}

Message Message::FileDescriptor(int fd) {
  // A failed duplication must not end up in a node, or the caller would get a descriptor message
  // holding -1 instead of nothing.
  const int copy = Duplicate(fd);
  return copy < 0 ? Message() : AdoptFileDescriptor(copy);
}

Message Message::AdoptSharedMemory(int fd, std::uint64_t size) {
  auto node = Node(MessageKind::SharedMemory);
  node->fd = fd;
  // Kept as given; it is not compared with what lies behind the descriptor.
  node->scalar.u = size;
  return Message(std::move(node));
}

Message Message::SharedMemory(int fd, std::uint64_t size) {
  const int copy = Duplicate(fd);
  return copy < 0 ? Message() : AdoptSharedMemory(copy, size);
}

namespace {

Message MakeError(MessageError code, std::optional<std::string_view> description) {
  auto node = Node(MessageKind::Error);
  node->error = code;
  if (description)
    node->entries.push_back(
        {std::string(kMessageErrorDescriptionKey), Message::String(*description)});
  return MessageFactory::Make(std::move(node));
}

}  // namespace

Message Message::Error(std::optional<std::string_view> description) {
  return MakeError(MessageError::Other, description);
}

// One object for the whole process, handed to many holders. Set ignores errors, so no holder can
// change the description for the others through it.
const Message& Message::ConnectionInterrupted() {
  static const Message* const error =
      new Message(MakeError(MessageError::Interrupted, "Connection interrupted"));
  return *error;
}

const Message& Message::ConnectionInvalid() {
  static const Message* const error =
      new Message(MakeError(MessageError::Invalid, "Connection invalid"));
  return *error;
}

Message Message::Connection(std::shared_ptr<MessageConnection> connection) {
  auto node = Node(MessageKind::Connection);
  node->connection = std::move(connection);
  return Message(std::move(node));
}

MessageKind Message::kind() const noexcept { return node_->kind; }

Message Message::Get(std::string_view key) const noexcept {
  if (!Is(MessageKind::Dictionary) && !Is(MessageKind::Error)) return Message();
  // Fills the node even though the Message is const; the once flag is what lets several readers do
  // this together.
  MessageFactory::Expand(*node_);
  // A linear search, as entries are kept in insertion order without an index. Repeated lookups in
  // a large dictionary cost its length each time.
  for (const MessageEntry& entry : node_->entries)
    if (entry.key == key) return entry.value;
  return Message();
}

void Message::Set(std::string_view key, Message value) {
  // A nothing value does not remove the key; the old value stays.
  if (!value || !Is(MessageKind::Dictionary)) return;
  MessageFactory::LeaveTree(*node_);
  for (MessageEntry& entry : node_->entries) {
    if (entry.key == key) {
      // Replacing keeps the key's place: with entries a, b, setting a again leaves the order a, b.
      entry.value = std::move(value);
      return;
    }
  }
  node_->entries.push_back({std::string(key), std::move(value)});
}

// The span points into the node. It ends when the dictionary is changed or its last reference
// goes, so a caller must not call Set while walking it.
std::span<const MessageEntry> Message::Entries() const noexcept {
  if (!Is(MessageKind::Dictionary) && !Is(MessageKind::Error)) return {};
  MessageFactory::Expand(*node_);
  return node_->entries;
}

std::span<const Message> Message::Elements() const noexcept {
  if (!Is(MessageKind::Array)) return {};
  MessageFactory::Expand(*node_);
  return node_->elements;
}

void Message::Append(Message value) {
  if (!value || !Is(MessageKind::Array)) return;
  MessageFactory::LeaveTree(*node_);
  node_->elements.push_back(std::move(value));
}

// Asks the tree for its size where there is one, so counting does not expand the container. For a
// string it counts bytes, not characters: "é" in UTF-8 gives 2. UUIDs and URLs give 0.
std::size_t Message::Count() const noexcept {
  if (node_ == nullptr) return 0;
  switch (node_->kind) {
    case MessageKind::Dictionary:
      return node_->tree ? node_->tree.AsDictionary()->Count() : node_->entries.size();
    case MessageKind::Array:
      return node_->tree ? node_->tree.AsArray()->Count() : node_->elements.size();
    case MessageKind::String:
    case MessageKind::Data: return node_->text.size();
    default: return 0;
  }
}

// No conversion between number kinds: an Int64 message holding 5 gives 5 here but 0 from
// UInt64Value and DoubleValue.
std::int64_t Message::Int64Value() const noexcept {
  return Is(MessageKind::Int64) ? node_->scalar.s : 0;
}
std::uint64_t Message::UInt64Value() const noexcept {
  return Is(MessageKind::UInt64) ? node_->scalar.u : 0;
}
bool Message::MadeFrom32Bits() const noexcept { return node_ != nullptr && node_->narrow; }
double Message::DoubleValue() const noexcept {
  return Is(MessageKind::Double) || Is(MessageKind::Date) ? node_->scalar.d : 0.0;
}
bool Message::BoolValue() const noexcept { return Is(MessageKind::Bool) && node_->scalar.b; }

std::string_view Message::Text() const noexcept {
  return Is(MessageKind::String) || Is(MessageKind::URL) ? std::string_view(node_->text)
                                                         : std::string_view();
}

std::span<const std::uint8_t> Message::Bytes() const noexcept {
  if (!Is(MessageKind::Data) && !Is(MessageKind::UUID)) return {};
  return {reinterpret_cast<const std::uint8_t*>(node_->text.data()), node_->text.size()};
}

int Message::Descriptor() const noexcept { return node_ != nullptr ? node_->fd : -1; }
std::uint64_t Message::SharedMemorySize() const noexcept {
  return Is(MessageKind::SharedMemory) ? node_->scalar.u : 0;
}
MessageError Message::ErrorCode() const noexcept {
  return node_ != nullptr ? node_->error : MessageError::None;
}

// The caller must pass an existing dictionary and a key it does not hold yet; neither is checked.
// Get returns the first match, so a second entry under the same key would be hidden from it.
void MessageBuilder::AppendEntry(Message& dictionary, std::string key, Message value) {
  MessageFactory::LeaveTree(*dictionary.node_);
  dictionary.node_->entries.push_back({std::move(key), std::move(value)});
}

void MessageBuilder::Reserve(Message& container, std::size_t count) {
  // Even reserving makes the container leave its tree, since the room is wanted in its own nodes.
  if (container) MessageFactory::LeaveTree(*container.node_);
  if (container.Is(MessageKind::Dictionary)) container.node_->entries.reserve(count);
  if (container.Is(MessageKind::Array)) container.node_->elements.reserve(count);
}

// --- Conversion
// ------------------------------------------------------------------------------------

namespace {

// How a property-list value can become a message.
// Ordered: a container takes the last form of itself and its contents.
enum class Form : std::uint8_t {
  Tree,    // as it is: fixed containers, strings stored as UTF-8, every kind with a message form
  Frozen,  // as a fixed copy of it: it holds mutable containers, which later changes must not reach
  Copy,    // node by node: it holds a string that needs converting to UTF-8
  None,    // not at all
};

// Grades the value by its worst part, using the order of Form. A fixed dictionary (Tree) holding a
// mutable array (Frozen) that holds a UTF-16 string (Copy) comes out as Copy. That still detaches
// the message from the mutable array, because a node-by-node copy shares no container.
Form FormOf(const PlistValue& value) {
  switch (value.kind()) {
    case PlistKind::Dictionary: {
      Form form = value.IsMutable() ? Form::Frozen : Form::Tree;
      for (const DictionaryObject::Item& item : value.AsDictionary()->Items()) {
        form = std::max(form, FormOf(item.value));
        // Nothing ranks above None, so the rest need not be visited.
        if (form == Form::None) return form;
      }
      return form;
    }
    case PlistKind::Array: {
      Form form = value.IsMutable() ? Form::Frozen : Form::Tree;
      for (const PlistValue& element : *value.AsArray()) {
        form = std::max(form, FormOf(element));
        if (form == Form::None) return form;
      }
      return form;
    }
    // Copy only promises an attempt: whether the text really has a UTF-8 form shows when
    // LeafFromPlist converts it.
    case PlistKind::String: return value.AsString()->IsUtf16Stored() ? Form::Copy : Form::Tree;
    case PlistKind::Error:
    case PlistKind::Opaque: return Form::None;
    default: return Form::Tree;
  }
}

// Node by node, for trees that cannot be shared as they are.
Message CopyFromPlist(const PlistValue& value) {
  switch (value.kind()) {
    case PlistKind::Dictionary: {
      Message out = Message::Dictionary();
      const auto items = value.AsDictionary()->Items();
      MessageBuilder::Reserve(out, items.size());
      // Keys of a property-list dictionary are already unique.
      for (const DictionaryObject::Item& item : items) {
        Message element = CopyFromPlist(item.value);
        // One value without a message form fails the whole dictionary, so a caller cannot mistake
        // a partial copy for a full one.
        if (!element) return Message();
        MessageBuilder::AppendEntry(out, item.key, std::move(element));
      }
      return out;
    }
    case PlistKind::Array: {
      Message out = Message::Array();
      MessageBuilder::Reserve(out, value.AsArray()->Count());
      for (const PlistValue& element : *value.AsArray()) {
        Message converted = CopyFromPlist(element);
        // Append silently ignores nothing values. Without this check a failed element would vanish
        // and those after it would move up one index.
        if (!converted) return Message();
        out.Append(std::move(converted));
      }
      return out;
    }
    default: return LeafFromPlist(value);
  }
}

Message LeafFromPlist(const PlistValue& value) {
  switch (value.kind()) {
    case PlistKind::String: {
      const StringObject* s = value.AsString();
      if (!s->IsUtf16Stored()) return Message::String(s->Utf8View());
      // Room for the longest possible result and its terminator; the string is cut to the
      // converted length afterwards.
      std::string buffer(s->MaxUtf8Size() + 1, '\0');
      if (!s->CopyUtf8(buffer.data(), buffer.size())) return Message();
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return Message::String(buffer);
    }
    case PlistKind::Number: {
      const NumberObject* n = value.AsNumber();
      switch (n->type()) {
        // The 32-bit types pass `true` so that PlistFromMessage can give back a number of the same
        // width.
        case NumberType::SInt32: return Message::Int64(n->SignedValue(), true);
        case NumberType::SInt64: return Message::Int64(n->SignedValue());
        case NumberType::UInt32: return Message::UInt64(n->UnsignedValue(), true);
        case NumberType::UInt64: return Message::UInt64(n->UnsignedValue());
        case NumberType::Float64: return Message::Double(n->FloatValue());
      }
      return Message();
    }
    case PlistKind::Boolean: return Message::Bool(*value.BoolValue());
    case PlistKind::Date: return Message::Date(value.AsDate()->SecondsSince2001());
    case PlistKind::Data: return Message::Data(value.AsData()->Bytes());
    case PlistKind::Null: return Message::Null();
    case PlistKind::UUID: return Message::Uuid(value.AsUuid()->Bytes());
    case PlistKind::URL: return Message::Url(value.AsUrl()->Text());
    // Containers are not leaves: FromTreePart and CopyFromPlist both deal with them before calling
    // here.
    case PlistKind::Dictionary:
    case PlistKind::Array:
    case PlistKind::Error:
    case PlistKind::Opaque: return Message();
  }
  return Message();
}

}  // namespace

Message MessageBuilder::FromTree(PlistValue tree) {
  // A mutable tree is refused because nodes are made from it once; a later change to it would not
  // show in nodes already made. Only the outer container is tested here, so its contents are the
  // caller's promise.
  if (!tree || tree.IsMutable()) return Message();
  if (!tree.IsExactly(PlistKind::Dictionary) && !tree.IsExactly(PlistKind::Array)) return Message();
  return Message(TreeNode(std::move(tree)));
}

const PlistValue* MessageBuilder::Tree(const Message& container) noexcept {
  return container.node_ != nullptr && container.node_->tree ? &container.node_->tree : nullptr;
}

Message MessageFromPlist(const PlistValue& value) {
  if (!value) return Message();
  // Grading comes before any conversion, so a value with an opaque object deep inside is refused
  // before a node is made. Leaves are graded too: a plain number is Tree, and FromTreePart
  // converts it.
  switch (FormOf(value)) {
    case Form::Tree: return MessageFactory::FromTreePart(value);
    case Form::Frozen: return MessageFactory::FromTreePart(value.FrozenCopy());
    case Form::Copy: return CopyFromPlist(value);
    case Form::None: return Message();
  }
  return Message();
}

PlistValue PlistFromMessage(const Message& message) {
  if (!message) return PlistValue();
  // Returns before any walk, so a message made from a fixed tree converts back at the cost of one
  // reference.
  if (const PlistValue* tree = MessageBuilder::Tree(message)) return *tree;
  switch (message.kind()) {
    case MessageKind::Dictionary: {
      const auto entries = message.Entries();
      // The keys only borrow the text of the entries, so the message must stay unchanged until the
      // dictionary has been made from them.
      std::vector<std::string_view> keys;
      std::vector<PlistValue> values;
      keys.reserve(entries.size());
      values.reserve(entries.size());
      for (const MessageEntry& entry : entries) {
        PlistValue value = PlistFromMessage(entry.value);
        if (!value) return PlistValue();
        keys.push_back(entry.key);
        values.push_back(std::move(value));
      }
      return PlistValue::Dictionary(keys, values);
    }
    case MessageKind::Array: {
      std::vector<PlistValue> elements;
      elements.reserve(message.Count());
      for (const Message& element : message.Elements()) {
        PlistValue value = PlistFromMessage(element);
        if (!value) return PlistValue();
        elements.push_back(std::move(value));
      }
      return PlistValue::Array(std::move(elements));
    }
    case MessageKind::String: return PlistValue::String(message.Text());
    case MessageKind::Int64: {
      const std::int64_t v = message.Int64Value();
      // The mark alone is not enough, as the value may lie outside the range. Marked 7 becomes a
      // 32-bit number; marked 3,000,000,000 is above 2,147,483,647 and stays 64-bit.
      if (message.MadeFrom32Bits() && v >= std::numeric_limits<std::int32_t>::min() &&
          v <= std::numeric_limits<std::int32_t>::max())
        return PlistValue::Int32(static_cast<std::int32_t>(v));
      return PlistValue::Int64(v);
    }
    case MessageKind::UInt64: {
      const std::uint64_t v = message.UInt64Value();
      // The unsigned limit is 4,294,967,295, so a marked 3,000,000,000 does come back as a 32-bit
      // number here.
      if (message.MadeFrom32Bits() && v <= std::numeric_limits<std::uint32_t>::max())
        return PlistValue::UInt32(static_cast<std::uint32_t>(v));
      return PlistValue::UInt64(v);
    }
    case MessageKind::Double: return PlistValue::Real(message.DoubleValue());
    case MessageKind::Bool: return PlistValue::Bool(message.BoolValue());
    case MessageKind::Null: return PlistValue::Null();
    // Dates share the floating-point slot, so DoubleValue reads them as well.
    case MessageKind::Date: return PlistValue::Date(message.DoubleValue());
    case MessageKind::Data: return PlistValue::Data(message.Bytes());
    case MessageKind::UUID: {
      std::array<std::uint8_t, 16> bytes{};
      const auto given = message.Bytes();
      // The copy below writes into a fixed array of 16 bytes, so any other length has to be turned
      // away first.
      if (given.size() != bytes.size()) return PlistValue();
      std::copy(given.begin(), given.end(), bytes.begin());
      return PlistValue::Uuid(bytes);
    }
    case MessageKind::URL: return PlistValue::Url(message.Text());
    case MessageKind::FileDescriptor:
    case MessageKind::SharedMemory:
    case MessageKind::Error:
    case MessageKind::Connection: return PlistValue();
  }
  return PlistValue();
}

}  // namespace qv::platform
