#error \
    "daemon/main.cpp was overwritten by mistake (21:47:26 UTC) by the CI-plumbing helper; its original content is lost and must be rewritten"
