#!/usr/bin/env python3
"""An independent client of the function protocol, over Python's gRPC runtime
and the modules protoc generates for the protocol.

    fn_client.py MODULES TARGET < requests > answers

Each line of standard input is one RunFunctionRequest in the protobuf JSON
mapping; each line of standard output is the answer to it, as JSON:
{"code": gRPC status code, "details": status text, "response": the response
in the JSON mapping, field names as declared, or null}.
"""
import json
import sys


def main():
    sys.path.insert(0, sys.argv[1])
    import grpc
    from google.protobuf import json_format
    from v1 import run_function_pb2

    with grpc.insecure_channel(sys.argv[2]) as channel:
        run = channel.unary_unary(
            "/apiextensions.fn.proto.v1.FunctionRunnerService/RunFunction",
            request_serializer=run_function_pb2.RunFunctionRequest.SerializeToString,
            response_deserializer=run_function_pb2.RunFunctionResponse.FromString)
        for line in sys.stdin:
            request = json_format.Parse(line, run_function_pb2.RunFunctionRequest())
            answer = {"code": 0, "details": "", "response": None}
            try:
                response = run(request, timeout=30)
                answer["response"] = json_format.MessageToDict(
                    response, preserving_proto_field_name=True)
            except grpc.RpcError as e:
                answer["code"] = e.code().value[0]
                answer["details"] = e.details()
            sys.stdout.write(json.dumps(answer, sort_keys=True) + "\n")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
