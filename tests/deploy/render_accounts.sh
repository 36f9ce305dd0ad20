#!/bin/sh
# Adds two accounts, alice and bob, as an operator does (a copy of the example overlay
# with its name replaced, its keys in keys.env), renders each with kubectl kustomize
# into OUT/ACCOUNT.yaml and its log-in Job into OUT/ACCOUNT-login.yaml. The example
# itself, without keys, must not render: no placeholder key can be applied.
#   render_accounts.sh SOURCE_DIR OUT_DIR
set -eu
source=$1
out=$2
tree=$out/tree
mkdir -p "$tree"
cp -r "$source/deploy/kubernetes" "$tree/"
accounts=$tree/kubernetes/accounts
if kubectl kustomize "$accounts/example" >/dev/null 2>&1; then
    echo "the example account renders without keys.env"
    exit 1
fi
for account in alice bob; do
    cp -r "$accounts/example" "$accounts/$account"
    sed -i "s/example/$account/g" "$accounts/$account/kustomization.yaml"
    printf 'AGENT_API_KEY=key-of-%s\nSENTRY_DSN=\n' "$account" > "$accounts/$account/keys.env"
    kubectl kustomize "$accounts/$account" > "$out/$account.yaml"
    sed "s/ACCOUNT/$account/g" "$tree/kubernetes/login-job.yaml" > "$out/$account-login.yaml"
done
