# Debian 12 booting systemd as PID 1, with what the package needs to install
# offline (its runtime libraries) and what the test uses (curl, ps).
ARG BASE
FROM ${BASE}
LABEL latchkey.test=systemd
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      systemd systemd-sysv dbus libboost-json1.81.0 libssl3 libexpat1 curl procps \
 && rm -rf /var/lib/apt/lists/*
STOPSIGNAL SIGRTMIN+3
CMD ["/sbin/init"]
