module git.example.org/acme/demo/functions/fn1

go 1.24.9

require (
	github.com/alecthomas/kong v0.9.0
	dev.velmora.io/function-sdk-go v0.5.0
	github.com/google/go-cmp v0.7.0
	google.golang.org/protobuf v1.36.10
	dev.velmora.io/models v0.0.0
)

require (
	github.com/go-logr/logr v1.4.3 // indirect
	github.com/go-logr/zapr v1.3.0 // indirect
	go.uber.org/multierr v1.11.0 // indirect
	go.uber.org/zap v1.27.0 // indirect
	golang.org/x/net v0.44.0 // indirect
	golang.org/x/sys v0.36.0 // indirect
	golang.org/x/text v0.29.0 // indirect
	google.golang.org/grpc v1.75.1 // indirect
)

replace dev.velmora.io/models => ../../schemas/go
