package main

import (
	"context"

	"dev.velmora.io/function-sdk-go/logging"
	fnv1 "dev.velmora.io/function-sdk-go/proto/v1"
	"dev.velmora.io/function-sdk-go/response"
)

// Function returns whatever response you ask it to.
type Function struct {
	fnv1.UnimplementedFunctionRunnerServiceServer

	log logging.Logger
}

// RunFunction runs the Function.
func (f *Function) RunFunction(_ context.Context, req *fnv1.RunFunctionRequest) (*fnv1.RunFunctionResponse, error) {
	f.log.Info("Running function", "tag", req.GetMeta().GetTag())

	rsp := response.To(req, response.DefaultTTL)

	// Compose resources here: read the observed state with the request
	// package and add to the desired state with the response package.

	// Tell the composite resource and its claim that this function ran.
	response.ConditionTrue(rsp, "FunctionSuccess", "Success").
		TargetCompositeAndClaim()

	return rsp, nil
}
