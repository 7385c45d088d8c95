package main

import (
	"context"

	"dev.velmora.io/function-sdk-go/errors"
	"dev.velmora.io/function-sdk-go/logging"
	fnv1 "dev.velmora.io/function-sdk-go/proto/v1"
	"dev.velmora.io/function-sdk-go/request"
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

	// The observed composite resource, for the logic below.
	if _, err := request.GetObservedCompositeResource(req); err != nil {
		response.Fatal(rsp, errors.Wrapf(err, "cannot get observed composite resource from %T", req))
		return rsp, nil
	}

	// Compose resources here: add them to the desired state with
	// response.SetDesiredComposedResources.

	// Tell the composite resource and its claim that this function ran.
	response.ConditionTrue(rsp, "FunctionSuccess", "Success").
		TargetCompositeAndClaim()

	return rsp, nil
}
