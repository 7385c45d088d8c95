{{ range .Imports }}import {{ .ImportPath }} as {{ .Alias }}
{{ end }}{{ if .Imports }}
{{ end }}oxr = option("params").oxr # observed composite resource
_ocds = option("params").ocds # observed composed resources
_dxr = option("params").dxr # desired composite resource
dcds = option("params").dcds # desired composed resources

_metadata = lambda name: str -> any {
    {annotations = {"krm.kcl.dev/composition-resource-name" = name}}
}

# Append the resources this function composes to _items. For example, a
# resource that does nothing and becomes Ready after 5s:
#
# _items = [
#     {
#         apiVersion = "nop.velmora.io/v1alpha1"
#         kind = "NopResource"
#         metadata = _metadata("nop")
#         spec.forProvider.conditionAfter = [
#             {conditionType = "Ready", conditionStatus = "True", time = "5s"}
#         ]
#     }
# ]
#
# The composite resource's status can be set by adding it to the list:
#
# _items += [{**_dxr, status.ready = True}]
_items = []

items = _items
