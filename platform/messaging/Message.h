#pragma once
// Message objects: the values that travel between a process and a named service, and their
// conversion to and from property-list values.
//
// A Message is a reference to a shared object, like PlistValue: copying shares it, an empty
// Message is "nothing". Kinds: dictionary (string keys, insertion order kept, no key twice),
// array, string (UTF-8), signed and unsigned 64-bit integer, double, boolean, null, date, data,
// UUID, URL, file descriptor, shared memory, error and connection. Integers remember whether they
// were made from a 32-bit number, so a number keeps how it was made across the wire.
//
// Dictionaries and arrays are built by their creator and then handed on; a Message that is being
// changed must not be read by another thread at the same time. Everything else is immutable.
//
// A dictionary or array may stand on a fixed property-list tree instead of message nodes (what
// MessageFromPlist makes of a fixed tree, and what a frame without descriptors decodes to): its
// entries or elements are made on first look, once, safely from any number of reading threads,
// and the codec and PlistFromMessage use the tree itself. Changing such a container makes its
// nodes first and leaves the tree behind.
//
// A file-descriptor or shared-memory message owns a duplicate of the descriptor it was made from
// (close-on-exec), closed when the last reference goes; the caller keeps its own.
//
// Error objects are what a connection hands its event handler and its waiting sender when
// something went wrong. The two connection errors are shared singletons, told apart by
// ErrorCode(); every error may carry a description string under kMessageErrorDescriptionKey,
// read with Get() as from a dictionary. Errors and connections exist only inside a process: no
// frame can carry them, and they have no property-list form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/values/PlistValue.h"

namespace qv::platform {

enum class MessageKind : std::uint8_t {
  Dictionary,
  Array,
  String,
  Int64,
  UInt64,
  Double,
  Bool,
  Null,
  Date,
  Data,
  UUID,
  URL,
  FileDescriptor,
  SharedMemory,
  Error,
  Connection,
};

enum class MessageError : std::uint8_t {
  None,         // not an error object
  Interrupted,  // the established peer went away; the connection may be used again
  Invalid,  // the connection can never be used again (no listener, refused, cancelled, bad peer)
  Other,    // anything else; see the description
};

// The key of an error object's description text.
inline constexpr std::string_view kMessageErrorDescriptionKey = "ErrorDescription";

class MessageConnection;
class Message;

namespace detail {
struct MessageNode;
}  // namespace detail

struct MessageEntry;

class Message {
 public:
  Message() noexcept = default;

  // --- Factories ------------------------------------------------------------------------------
  static Message Dictionary();
  static Message Array();
  // The bytes are taken as they are; a string that is not valid UTF-8 cannot be sent.
  static Message String(std::string_view utf8);
  static Message Int64(std::int64_t value, bool madeFrom32Bits = false);
  static Message UInt64(std::uint64_t value, bool madeFrom32Bits = false);
  static Message Double(double value);
  static Message Bool(bool value);
  static Message Null();
  // Seconds since 2001-01-01 00:00:00 UTC, as PlistValue dates.
  static Message Date(double secondsSince2001);
  static Message Data(std::span<const std::uint8_t> bytes);
  static Message Uuid(const std::array<std::uint8_t, 16>& bytes);
  static Message Url(std::string_view text);
  // A duplicate of `fd` (close-on-exec); nothing when it cannot be duplicated.
  static Message FileDescriptor(int fd);
  // Takes ownership of `fd`, which is closed with the message (also when this fails: never).
  static Message AdoptFileDescriptor(int fd);
  // A shared-memory region of `size` bytes behind a duplicate of `fd`; nothing when it cannot be
  // duplicated.
  static Message SharedMemory(int fd, std::uint64_t size);
  static Message AdoptSharedMemory(int fd, std::uint64_t size);
  // An error of kind Other, with the description when one is given.
  static Message Error(std::optional<std::string_view> description);
  // The two shared connection errors, described "Connection interrupted" and
  // "Connection invalid".
  static const Message& ConnectionInterrupted();
  static const Message& ConnectionInvalid();
  static Message Connection(std::shared_ptr<MessageConnection> connection);

  // --- Identity and kind ----------------------------------------------------------------------
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool IsNothing() const noexcept { return node_ == nullptr; }
  bool IsSameObject(const Message& other) const noexcept { return node_ == other.node_; }
  // Must not be called on nothing.
  MessageKind kind() const noexcept;
  bool Is(MessageKind kind) const noexcept { return node_ != nullptr && this->kind() == kind; }

  // --- Dictionaries (and the entries of error objects) ----------------------------------------
  // The value under the key; nothing when absent or when this is not a dictionary or an error.
  Message Get(std::string_view key) const noexcept;
  // Stores the value under the key (replacing one that is there). Ignored for nothing values and
  // for anything but a dictionary.
  void Set(std::string_view key, Message value);
  std::span<const MessageEntry> Entries() const noexcept;

  // --- Arrays ---------------------------------------------------------------------------------
  std::span<const Message> Elements() const noexcept;
  // Ignored for nothing values and for anything but an array.
  void Append(Message value);

  // Entries of a dictionary, elements of an array, bytes of a string or data; 0 otherwise.
  std::size_t Count() const noexcept;

  // --- Scalars (each gives 0, empty or false for another kind) --------------------------------
  std::int64_t Int64Value() const noexcept;
  std::uint64_t UInt64Value() const noexcept;
  bool MadeFrom32Bits() const noexcept;
  double DoubleValue() const noexcept;  // double and date
  bool BoolValue() const noexcept;
  std::string_view Text() const noexcept;                // string and URL
  std::span<const std::uint8_t> Bytes() const noexcept;  // data and UUID
  // The descriptor a file-descriptor or shared-memory message owns (borrowed: valid while the
  // message lives); -1 for other kinds.
  int Descriptor() const noexcept;
  std::uint64_t SharedMemorySize() const noexcept;
  MessageError ErrorCode() const noexcept;

 private:
  friend class MessageBuilder;
  friend class MessageFactory;
  explicit Message(std::shared_ptr<detail::MessageNode> node) noexcept : node_(std::move(node)) {}
  std::shared_ptr<detail::MessageNode> node_;
};

struct MessageEntry {
  std::string key;
  Message value;
};

// For decoders that have already checked their keys: appends without looking for the key.
class MessageBuilder {
 public:
  static void AppendEntry(Message& dictionary, std::string key, Message value);
  static void Reserve(Message& container, std::size_t count);
  // A dictionary or array standing on `tree`, a fixed dictionary or array whose every value has
  // a message form and whose strings are stored as UTF-8 (as the frame decoder makes them); the
  // tree is shared, not copied. Nothing for any other value.
  static Message FromTree(PlistValue tree);
  // The tree a dictionary or array stands on (borrowed: valid while the message lives and is not
  // changed), or null when it has message nodes of its own.
  static const PlistValue* Tree(const Message& container) noexcept;
};

// --- Conversion ---------------------------------------------------------------------------------

// The message form of a property-list value: dictionaries and arrays element by element, strings,
// numbers (signed or unsigned, 32 or 64 bits, or floating, as they were made), booleans, dates,
// data, null, UUIDs and URLs. Nothing when the value is nothing, or when it or anything inside it
// has no message form (an error value, an opaque object, a string with no UTF-8 form). A fixed
// tree is shared, not copied (see above); of a tree holding mutable containers a fixed copy is
// shared (PlistValue::FrozenCopy), so later changes to it do not reach the message.
Message MessageFromPlist(const PlistValue& value);

// The property-list form of a message: the inverse of MessageFromPlist (32-bit integers come back
// as 32-bit numbers, booleans as the shared booleans). Nothing when the message is nothing or it,
// or anything inside it, has no property-list form (a file descriptor, shared memory, an error, a
// connection). An integer made from 32 bits whose value no longer fits them comes back as a
// 64-bit number. A container standing on a tree gives that tree, shared.
PlistValue PlistFromMessage(const Message& message);

}  // namespace qv::platform
