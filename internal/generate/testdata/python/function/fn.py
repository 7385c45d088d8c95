"""The function's logic: one RunFunction call per reconciliation."""

import grpc
from velmora.function import logging, response
from velmora.function.proto.v1 import run_function_pb2 as fnv1
from velmora.function.proto.v1 import run_function_pb2_grpc as grpcv1


class FunctionRunner(grpcv1.FunctionRunnerServiceServicer):
    """Runs the function for each request it is sent."""

    def __init__(self):
        self.log = logging.get_logger()

    async def RunFunction(
        self, req: fnv1.RunFunctionRequest, _: grpc.aio.ServicerContext
    ) -> fnv1.RunFunctionResponse:
        """Answers one request; the desired state starts as the request's."""
        log = self.log.bind(tag=req.meta.tag)
        log.info("Running function")

        rsp = response.to(req)

        # Compose resources here: add them to rsp.desired.resources.

        return rsp
