# latchkey in a container: built on Debian 13 (or 12), run as an unprivileged user with
# only the runtime libraries, its two secrets read from files under
# /run/secrets/ (Docker or Compose secrets, or a read-only mount):
#   docker build -t latchkey .                      (podman: add --format docker)
#   docker run --rm -p 127.0.0.1:1323:1323 -v "$PWD/secrets:/run/secrets:ro" latchkey
# where secrets/ holds signing_key and login_password, readable by uid 10001.
# Publish the port on an address that only the proxy reaches, as here the
# loopback: the service has no TLS, time-outs or login throttling of its own.
# podman's default OCI format has no HEALTHCHECK; --format docker keeps it.
#
# A package built beforehand (scripts/package) can be installed as it is, from
# a context directory that holds it, instead of building one here:
#   podman build --format docker --build-arg PACKAGE=latchkey_0.1.0_amd64.deb -f Dockerfile DIR
# (a package built on the image's release: Debian 13's and 12's depend on
# different Boost libraries). On Debian 12: add --build-arg DEBIAN_RELEASE=12.

# The images to build on and to run on: Debian 13 (or DEBIAN_RELEASE) and its
# slim variant, or local images of one release (the tests build one with
# debootstrap).
ARG DEBIAN_RELEASE=13
ARG BUILD_IMAGE=debian:${DEBIAN_RELEASE}
ARG RUNTIME_IMAGE=debian:${DEBIAN_RELEASE}-slim

FROM ${BUILD_IMAGE} AS build
ARG PACKAGE=
WORKDIR /src
COPY . .
# scripts/setup knows each release's package names.
RUN if [ -n "$PACKAGE" ]; then cp "/src/$PACKAGE" /latchkey.deb; exit; fi \
 && scripts/setup --build \
 && rm -rf /var/lib/apt/lists/* \
 && cmake -S . -B /build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DLATCHKEY_TESTS=OFF -DLATCHKEY_BENCH=OFF \
 && cmake --build /build --target latchkey -j"$(nproc)" \
 && cpack -G DEB --config /build/CPackConfig.cmake -B /deb \
 && mv /deb/latchkey_*.deb /latchkey.deb

FROM ${RUNTIME_IMAGE}
# Installing the package lets apt pull in exactly its Depends: the runtime
# libraries. Its maintainer scripts leave systemd alone where none runs.
COPY --from=build /latchkey.deb /tmp/latchkey.deb
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      /tmp/latchkey.deb tini \
 && rm -rf /var/lib/apt/lists/* /tmp/latchkey.deb \
 && groupadd --system --gid 10001 latchkey \
 && useradd --system --uid 10001 --gid 10001 --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin latchkey
USER 10001:10001
ENV SIGNING_KEY_FILE=/run/secrets/signing_key \
    LOGIN_PASSWORD_FILE=/run/secrets/login_password
EXPOSE 1323
# The image has no curl: the executable asks GET / of itself on the loopback.
HEALTHCHECK --interval=30s --timeout=5s --start-period=5s --retries=3 \
  CMD ["latchkey", "--probe"]
# The service installs no signal handlers, and as PID 1 it would ignore
# SIGTERM; tini runs it as a child, so `docker stop` ends it at once.
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/bin/latchkey"]
