#!/usr/bin/env python3
"""An independent reader and writer of the render wire protocol, over the
Python protobuf runtime and modules that protoc generates for it.

    render_peer.py MODULES decode-request   < request bytes  > JSON
    render_peer.py MODULES encode-response  < JSON           > response bytes

MODULES is the directory protoc --python_out wrote to. JSON is the protobuf
JSON mapping with field names as declared, keys sorted.
"""
import json
import sys


def main():
    sys.path.insert(0, sys.argv[1])
    from google.protobuf import json_format
    from proto.render.v1alpha1 import render_pb2

    mode = sys.argv[2]
    if mode == "decode-request":
        request = render_pb2.RenderRequest()
        request.ParseFromString(sys.stdin.buffer.read())
        out = json_format.MessageToDict(request, preserving_proto_field_name=True)
        # Which member of the oneof is set, and whether meta is present, are
        # part of what the bytes say; MessageToDict shows an empty meta as {}.
        out["@input"] = request.WhichOneof("input")
        out["@has_meta"] = request.HasField("meta")
        sys.stdout.write(json.dumps(out, sort_keys=True))
    elif mode == "encode-response":
        response = render_pb2.RenderResponse()
        json_format.Parse(sys.stdin.read(), response)
        sys.stdout.buffer.write(response.SerializeToString())
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
