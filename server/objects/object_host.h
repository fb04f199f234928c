// What the object model needs from the server that hosts it, so the model
// can be built and tested without the server.
// Thread: the main thread only.
#pragma once

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

class CClassSet;
class CResource;

class IObjectHost {
 public:
  virtual CClassSet& GetClassSet() = 0;
  virtual CResource& GetResource() = 0;
  // Frames and sends one s2s message on the manager link.
  virtual bool SendMsgToManage(int msg_id, const google::protobuf::MessageLite& msg) = 0;

 protected:
  ~IObjectHost() = default;
};
