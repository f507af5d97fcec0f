# Instructions as the assembler makes them, one per line, for the decoder's
# differential test: AVX-512 with masking, zeroing, broadcast, rounding, disp8
# and disp32 addressing, gathers and scatters, mask registers, half precision,
# AMX tiles, and VEX and legacy forms newer than the oracles. The assembler's
# listing gives each instruction's bytes, so its lengths are the reference.
	.intel_syntax noprefix
	.text
	vaddps zmm0, zmm1, zmm2
	vaddps zmm0{k1}{z}, zmm1, [rax+0x40]
	vaddps zmm0, zmm1, dword ptr [rax]{1to16}
	vaddpd zmm3, zmm4, zmm5, {rn-sae}
	vaddps ymm17, ymm18, [r13+r14*2+0x12345]
	vaddss xmm1{k1}, xmm2, dword ptr [rsp+4]
	vpternlogd zmm0, zmm1, zmm2, 0x55
	vpermt2q zmm0, zmm1, [rsp+rax*8-0x1000]
	vpermi2b zmm5, zmm6, zmm7
	vcompressps [rdi]{k2}, zmm1
	vpexpandb zmm1{k1}, [rsi]
	vpgatherdd zmm0{k1}, [rax+zmm1*4]
	vpscatterdq [rax+ymm2*8]{k3}, zmm3
	vgatherqpd zmm1{k2}, [r8+zmm9*8+0x80]
	vfmadd231ps zmm1{k7}, zmm2, [rip+0x12345678]
	vfnmsub132sd xmm1, xmm2, xmm3, {rz-sae}
	vcvtps2ph ymm1, zmm2, 4
	vcvtph2ps zmm1, ymm2
	vextracti64x4 ymm1, zmm2, 1
	vinserti32x8 zmm1, zmm2, ymm3, 1
	vshufi64x2 zmm1, zmm2, zmm3, 0x44
	valignq zmm1, zmm2, zmm3, 3
	vpcmpud k1{k2}, zmm1, zmm2, 3
	vpcmpeqb k1, zmm2, zmm3
	vptestmq k1, zmm2, zmm3
	vfpclassps k1, zmm2, 0x22
	vgetmantpd zmm1, zmm2, 5
	vgetexpss xmm1, xmm2, xmm3
	vrangeps zmm1, zmm2, zmm3, 4
	vfixupimmpd zmm1, zmm2, zmm3, 1
	vreduceps zmm1, zmm2, 2
	vrndscalepd zmm1, zmm2, 1
	vscalefpd zmm1, zmm2, zmm3
	vrcp14ps zmm1, zmm2
	vrsqrt14sd xmm1, xmm2, xmm3
	vpshldvw zmm1, zmm2, zmm3
	vpshrdq zmm1, zmm2, zmm3, 7
	vpdpbusd zmm1, zmm2, zmm3
	vpdpwssds zmm1, zmm2, zmm3
	vpopcntq zmm1, zmm2
	vpopcntb zmm1, zmm2
	vpmultishiftqb zmm1, zmm2, zmm3
	vpshufbitqmb k1, zmm2, zmm3
	vp2intersectd k2, zmm1, zmm2
	vdpbf16ps zmm1, zmm2, zmm3
	vcvtne2ps2bf16 zmm1, zmm2, zmm3
	vcvtneps2bf16 ymm1, zmm2
	vpconflictd zmm1, zmm2
	vplzcntq zmm1, zmm2
	vpmadd52luq zmm1, zmm2, zmm3
	vgf2p8affineqb zmm1, zmm2, zmm3, 1
	vgf2p8mulb zmm1, zmm2, zmm3
	vaesenc zmm1, zmm2, zmm3
	vpclmulqdq zmm1, zmm2, zmm3, 0x11
	vpbroadcastq zmm1, rax
	vpbroadcastw zmm1, eax
	vbroadcasti64x4 zmm1, [rax]
	vbroadcastf32x2 zmm1, xmm2
	vpbroadcastmb2q zmm1, k2
	vpmovqb xmm1, zmm2
	vpmovusdw [rax]{k1}, zmm2
	vpmovm2b zmm1, k1
	vpmovb2m k1, zmm2
	vmovdqu8 zmm1{k1}, [rax]
	vmovdqu64 [rax+0x80], zmm1
	vmovdqa32 zmm1{k1}{z}, zmm2
	vcvttsd2usi rax, xmm1
	vcvtusi2sd xmm1, xmm2, rax
	vcvtuqq2ps ymm1, zmm2
	vcvttps2uqq zmm1, ymm2
	vpsraq zmm1, zmm2, 3
	vprold zmm1, zmm2, 5
	vpsrlvw zmm1, zmm2, zmm3
	vblendmps zmm1{k1}, zmm2, zmm3
	vpermb zmm1, zmm2, zmm3
	vaddph zmm1, zmm2, zmm3
	vaddsh xmm1, xmm2, word ptr [rax+2]
	vfmaddcph zmm1, zmm2, zmm3
	vfcmulcsh xmm1, xmm2, xmm3
	vfmadd132ph zmm1, zmm2, zmm3
	vcvtsh2ss xmm1, xmm2, xmm3
	vcvtph2psx zmm1, ymm2
	vcvtw2ph zmm1, zmm2
	vcvttph2uqq zmm1, xmm2
	vmovw xmm1, eax
	vmovw eax, xmm1
	vmovsh xmm1, word ptr [rax]
	vcmpph k1, zmm2, zmm3, 1
	vreduceph zmm1, zmm2, 3
	vgetmantsh xmm1, xmm2, xmm3, 1
	vfpclassph k1, zmm2, 4
	vrcpph zmm1, zmm2
	vscalefsh xmm1, xmm2, xmm3
	vsqrtph zmm1, zmm2
	kmovq k1, rax
	kmovw eax, k1
	kmovb k1, [rax]
	kaddd k1, k2, k3
	kandnq k1, k2, k3
	kshiftlq k1, k2, 5
	kortestw k1, k2
	kunpckbw k1, k2, k3
	vpdpbusd ymm1, ymm2, ymm3
	vpmadd52huq ymm1, ymm2, ymm3
	vcvtneps2bf16 xmm1, ymm2
	vpermq ymm1, ymm2, 0x1b
	vpblendvb ymm1, ymm2, ymm3, ymm4
	vpgatherdq ymm1, [rax+xmm2*8], ymm3
	vmaskmovps [rax], ymm1, ymm2
	andn eax, ebx, ecx
	blsr rax, rbx
	bzhi rax, rbx, rcx
	pdep rax, rbx, rcx
	shlx rax, rbx, rcx
	rorx rax, rbx, 5
	ldtilecfg [rax]
	sttilecfg [rax]
	tilerelease
	tilezero tmm1
	tileloadd tmm1, [rax+rbx*4]
	tilestored [rax+rbx*4], tmm1
	tdpbssd tmm1, tmm2, tmm3
	tdpbf16ps tmm1, tmm2, tmm3
	vldmxcsr [rax]
	vzeroupper
	vpsrlq ymm1, ymm2, 4
	vpslldq ymm1, ymm2, 4
	vpdpbssd xmm1, xmm2, xmm3
	vpdpbuud ymm1, ymm2, ymm3
	cmpbexadd [rax], ecx, edx
	vcvtneeph2ps xmm1, [rax]
	vbcstnesh2ps ymm1, word ptr [rax]
	vpmadd52luq xmm1, xmm2, xmm3
	hreset 1
	wrmsrns
	rdmsrlist
	prefetchit0 [rip+0x10]
	prefetchit1 [rip+0x10]
	tdcall
	rdpid rax
	enqcmd rax, [rbx]
	enqcmds rax, [rbx+0x40]
	movdir64b rax, [rbx]
	movdiri [rax], rbx
	aadd [rax], ebx
	axor [rax+8], rbx
	serialize
	uiret
	senduipi rax
	clui
	endbr64
	rdsspq rax
	incsspq rax
	wrussq [rax], rbx
	umwait eax
	umonitor rax
	ptwrite rax
	rdfsbase rax
	clwb [rax]
	clflushopt [rax]
	xbegin .+6
	xabort 5
	xend
	popcnt ax, bx
	tzcnt rax, [rax+rbx*2+8]
	lzcnt eax, ecx
	crc32 eax, word ptr [rax]
	movbe ax, [rax]
	adcx rax, rbx
	adox eax, ebx
	sha256rnds2 xmm1, xmm2
	sha1rnds4 xmm1, xmm2, 3
	aesenc128kl xmm1, [rax]
	encodekey128 eax, ecx
	invpcid rax, [rbx]
	vmcall
	vmxon [rax]
	rdrand ax
	rdseed rax
	xsaves [rax]
	xrstors64 [rax]
	cldemote [rax]
	pconfig
	encls
	enclu
	getsec
